#ifndef MYDMM_DRIVERLOG_H
#define MYDMM_DRIVERLOG_H

#include <QtCore/QLoggingCategory>

// The driver's diagnostics: a line for every command written and every line received, at debug
// level. Off by default (warnings on), so that a host's standard error stays its own;
// QT_LOGGING_RULES="mydmm.driver.debug=true" or QLoggingCategory::setFilterRules() turns them
// on.
Q_DECLARE_LOGGING_CATEGORY(lcDriver)

#endif // MYDMM_DRIVERLOG_H
