#ifndef MYDMM_LOGCAPTURE_H
#define MYDMM_LOGCAPTURE_H

// Keeps the debug messages written while it exists, from any thread. The quoted lines that the
// driver logs for every command sent and every line received are only kept; every other
// message also goes on to the handler installed before, so that Qt Test still sees it (and
// QTest::ignoreMessage still works). One at a time.

#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>

class LogCapture
{
public:
    LogCapture()
    {
        Q_ASSERT(!active);
        active = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
        // The driver logs at debug level in its own category; make sure that level is on
        // whatever the environment says.
        QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, true);
        previousFilter = QLoggingCategory::installFilter(&LogCapture::filter);
    }
    ~LogCapture()
    {
        QLoggingCategory::installFilter(previousFilter);
        qInstallMessageHandler(previous);
        active = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const
    {
        QMutexLocker locker(&mutex);
        return kept;
    }
    bool contains(const QString &text) const { return messages().contains(text); }
    void clear()
    {
        QMutexLocker locker(&mutex);
        kept.clear();
    }

private:
    // Runs for every category when installed and for each one created later (the driver's
    // comes into being on its first message).
    static void filter(QLoggingCategory *category)
    {
        if (previousFilter)
            previousFilter(category);
        if (qstrcmp(category->categoryName(), "mydmm.driver") == 0)
            category->setEnabled(QtDebugMsg, true);
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        LogCapture *self = active;
        if (!self)
            return;
        if (type == QtDebugMsg) {
            QMutexLocker locker(&self->mutex);
            self->kept.append(text);
        }
        // Sent commands and received lines are logged quoted, by qDebug's operator<<.
        if (type == QtDebugMsg && text.startsWith(QLatin1Char('"')))
            return;
        if (self->previous)
            self->previous(type, context, text);
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList kept;
    static inline LogCapture *active = nullptr;
    static inline QLoggingCategory::CategoryFilter previousFilter = nullptr;
};

#endif // MYDMM_LOGCAPTURE_H
