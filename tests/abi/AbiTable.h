#pragma once

#include <QStringList>

// The binary interface that hosts and device plug-ins rely on, as text: per interface the
// vtable slot and type of each operation, and per class of the driver's object the methods and
// properties of its meta-object in their order. One line per fact, so that a change shows as
// changed lines.
QStringList abiTable();
