// CsvWriter: the CSV log that psuctl and the panel write. Plain numbers, ISO 8601 times with
// their UTC offset, empty cells for what is not known, and a file that holds whole rows only,
// also when the disk fills up in the middle of one.

#include <CsvWriter.h>
#include <Reading.h>

#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/resource.h>

using HostKit::CsvWriter;
using HostKit::Quantity;
using HostKit::Reading;

Q_DECLARE_METATYPE(HostKit::Reading)

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

const QDateTime noon(QDate(2026, 12, 23), QTime(12, 0, 0, 250), Qt::OffsetFromUTC, 3600);

// A reading as the simulator publishes it with the output on at 12 V into 10 ohms and a
// current limit of 0.5 A, the driver's texts beside the numbers.
Reading constantCurrent()
{
    Reading r;
    r.time = noon;
    r.srcVoltage = {12, QStringLiteral("12.00")};
    r.srcCurrent = {0.5, QStringLiteral("0.500")};
    r.measVoltage = {5, QStringLiteral("05.00")};
    r.measCurrent = {0.5, QStringLiteral("0.500")};
    r.measPower = {2.5, QStringLiteral("002.5")};
    r.ovpLevel = {32, QStringLiteral("32.00")};
    r.ocpLevel = {5.2, QStringLiteral("05.20")};
    r.mode = Reading::Mode::ConstantCurrent;
    r.output = true;
    r.ovpArmed = false;
    r.ocpArmed = true;
    return r;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("(cannot read ") + path.toUtf8() + ')';
    return file.readAll();
}

} // namespace

class TstCsvWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void row_data();
    void row();
    void numberText_data();
    void numberText();
    void numberTextAsQStringNumber();
    void timeText_data();
    void timeText();
    void localTimeText_data();
    void localTimeText();
    void rowsReachTheFileOneByOne();
    void openFails_data();
    void openFails();
    void fullDiskLeavesWholeRows();

private:
    QTemporaryDir tmp;
};

void TstCsvWriter::initTestCase()
{
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
}

void TstCsvWriter::row_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<QString>("row");

    QTest::newRow("all known") << constantCurrent()
                               << QStringLiteral("2026-12-23T12:00:00.250+01:00,12,0.5,5,0.5,2.5,"
                                                 "32,5.2,CC,on,off,on");
    // What the driver did not get stays empty, whatever text came with it.
    Reading missing = constantCurrent();
    missing.measCurrent = Quantity {notANumber, QString()};
    missing.ocpLevel = Quantity {notANumber, QStringLiteral("05.20")};
    missing.mode = Reading::Mode::Unknown;
    QTest::newRow("missing values") << missing
                                    << QStringLiteral("2026-12-23T12:00:00.250+01:00,12,0.5,5,,"
                                                      "2.5,32,,,on,off,on");
    // A state the instrument has not reported is no "off".
    QTest::newRow("nothing known") << Reading() << QStringLiteral(",,,,,,,,,,,");
    Reading unreported = constantCurrent();
    unreported.mode = Reading::Mode::Unknown;
    unreported.output.reset();
    unreported.ocpArmed.reset();
    QTest::newRow("states not reported")
        << unreported
        << QStringLiteral("2026-12-23T12:00:00.250+01:00,12,0.5,5,0.5,2.5,32,5.2,,,off,");
    // Zero is a value, not a missing one.
    Reading off = constantCurrent();
    off.measVoltage = {0, QStringLiteral("00.00")};
    off.measCurrent = {0, QStringLiteral("0.000")};
    off.mode = Reading::Mode::ConstantVoltage;
    off.output = false;
    QTest::newRow("output off") << off
                                << QStringLiteral("2026-12-23T12:00:00.250+01:00,12,0.5,0,0,2.5,"
                                                  "32,5.2,CV,off,off,on");
}

void TstCsvWriter::row()
{
    QFETCH(Reading, reading);
    QFETCH(QString, row);
    QCOMPARE(CsvWriter::row(reading), row);
    QCOMPARE(CsvWriter::line(reading), row.toUtf8() + '\n');
    QCOMPARE(row.count(QLatin1Char(',')), CsvWriter::header().count(QLatin1Char(',')));
}

void TstCsvWriter::numberText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 5.0 << QStringLiteral("5");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0");
    QTest::newRow("milliamps") << 0.001 << QStringLiteral("0.001");
    QTest::newRow("no exponent") << 1e-5 << QStringLiteral("0.00001");
    QTest::newRow("large") << 123456.75 << QStringLiteral("123456.75");
    QTest::newRow("negative") << -1.5 << QStringLiteral("-1.5");
    // All digits that it takes to read back the same double.
    QTest::newRow("not short") << 0.1 + 0.2 << QStringLiteral("0.30000000000000004");
    QTest::newRow("missing") << notANumber << QString();
}

void TstCsvWriter::numberText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    const QString written = CsvWriter::numberText(Quantity {value, QStringLiteral("xx.xx")});
    QCOMPARE(written, text);
    if (!text.isEmpty()) {
        bool ok = false;
        QCOMPARE(written.toDouble(&ok), value);
        QVERIFY(ok);
    }
}

void TstCsvWriter::numberTextAsQStringNumber()
{
    // Numbers are written without Qt's formatting: every kind of value must still come out as
    // the shortest fixed-point text Qt makes of it, random bit patterns included.
    QVector<double> values {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            1e15,
                            1e16,
                            std::ldexp(1.0, 53) - 1,
                            std::ldexp(1.0, 53),
                            -std::ldexp(1.0, 53),
                            std::ldexp(1.0, 53) + 2,
                            1e22,
                            0.1 + 0.2};
    QRandomGenerator random(20261225);
    for (int i = 0; i < 50000; ++i) {
        values << std::round(random.generateDouble() * 1e6) / 1000
               << std::round((random.generateDouble() - 0.5) * 1e4)
               << double(qint64(random.generate64() >> (i % 64)))
               << std::ldexp(random.generateDouble(), int(random.bounded(-30, 80)));
        const quint64 bits = random.generate64();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any))
            values << any;
    }
    for (const double value : qAsConst(values)) {
        const QString expected = QString::number(value, 'f', QLocale::FloatingPointShortest);
        const QString written = CsvWriter::numberText(Quantity {value, QString()});
        if (written != expected)
            QFAIL(qPrintable(QStringLiteral("%1 written as %2, not %3")
                                 .arg(value, 0, 'g', 17)
                                 .arg(written, expected)));
    }
}

void TstCsvWriter::timeText_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    const QDate date(2026, 3, 1);
    const QTime time(0, 5, 9, 7);
    QTest::newRow("east") << QDateTime(date, time, Qt::OffsetFromUTC, 3600)
                          << QStringLiteral("2026-03-01T00:05:09.007+01:00");
    // The text up to the seconds is kept from the row before: the milliseconds, the offset and
    // the kind of time must still be the time's own.
    QTest::newRow("same second, later")
        << QDateTime(date, QTime(0, 5, 9, 998), Qt::OffsetFromUTC, 3600)
        << QStringLiteral("2026-03-01T00:05:09.998+01:00");
    QTest::newRow("same instant, other offset")
        << QDateTime(date, QTime(1, 5, 9, 7), Qt::OffsetFromUTC, 7200)
        << QStringLiteral("2026-03-01T01:05:09.007+02:00");
    QTest::newRow("same instant in UTC")
        << QDateTime(QDate(2026, 2, 28), QTime(23, 5, 9, 0), Qt::UTC)
        << QStringLiteral("2026-02-28T23:05:09.000+00:00");
    QTest::newRow("before 1970") << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)
                                 << QStringLiteral("1969-12-31T23:59:59.999+00:00");
    QTest::newRow("west, half hour") << QDateTime(date, time, Qt::OffsetFromUTC, -(3 * 3600 + 1800))
                                     << QStringLiteral("2026-03-01T00:05:09.007-03:30");
    QTest::newRow("UTC") << QDateTime(date, time, Qt::UTC)
                         << QStringLiteral("2026-03-01T00:05:09.007+00:00");
    QTest::newRow("year of three digits")
        << QDateTime(QDate(999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)
        << QStringLiteral("0999-12-31T23:59:59.999+00:00");
    QTest::newRow("year of five digits")
        << QDateTime(QDate(10000, 1, 2), QTime(3, 4, 5, 6), Qt::OffsetFromUTC, 3600)
        << QStringLiteral("10000-01-02T03:04:05.006+01:00");
    QTest::newRow("invalid") << QDateTime() << QString();
}

void TstCsvWriter::timeText()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    QCOMPARE(Reading::timeText(time), text);
}

void TstCsvWriter::localTimeText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("daylight saving time, whole hours") << QByteArray("Europe/Berlin");
    QTest::newRow("daylight saving time of half an hour") << QByteArray("Australia/Lord_Howe");
    QTest::newRow("west, half hours") << QByteArray("America/St_Johns");
}

void TstCsvWriter::localTimeText()
{
    // A local time's offset is kept from the time before: across the changes to and from
    // daylight saving time, and in the hour that the change back repeats, every text must be
    // what QDateTime says of that time.
    QFETCH(QByteArray, zone);
    const QByteArray before = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        tzset();
    });
    const qint64 start = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 end = QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // A step that is no whole number of minutes, so that every second and millisecond comes up.
    constexpr qint64 step = (17 * 60 + 3) * 1000 + 7;
    int checked = 0;
    for (qint64 ms = start; ms < end; ms += step) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
        const int offset = local.offsetFromUtc();
        const int minutes = std::abs(offset) / 60;
        const QString expected
            = QLocale::c().toString(local, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
            + QStringLiteral("%1:%2")
                  .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                  .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        const QString text = Reading::timeText(local);
        if (text != expected)
            QFAIL(qPrintable(
                QStringLiteral("%1 ms: %2, QDateTime says %3").arg(ms).arg(text, expected)));
        ++checked;
    }
    QVERIFY(checked > 30000);
}

void TstCsvWriter::rowsReachTheFileOneByOne()
{
    const QString path = tmp.filePath(QStringLiteral("log.csv"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older log, longer than the new one will be\n");
    }
    CsvWriter writer;
    QString error;
    QVERIFY2(writer.open(path, &error), qPrintable(error));
    QVERIFY(writer.isOpen());
    QCOMPARE(writer.fileName(), path);
    QByteArray expected = CsvWriter::header().toUtf8() + '\n';
    QCOMPARE(readAll(path), expected);

    // A reading in local time: the row says which offset that was, and reads back as the same
    // moment.
    Reading local = constantCurrent();
    local.time = QDateTime::currentDateTime();
    for (const Reading &reading : {constantCurrent(), local}) {
        QVERIFY2(writer.write(reading, &error), qPrintable(error));
        // On disk at once, with the writer still open.
        expected += CsvWriter::row(reading).toUtf8() + '\n';
        QCOMPARE(readAll(path), expected);
    }
    const QString localTime = Reading::timeText(local.time);
    QVERIFY2(QRegularExpression(QStringLiteral("[+-]\\d\\d:\\d\\d$")).match(localTime).hasMatch(),
             qPrintable(localTime));
    QCOMPARE(QDateTime::fromString(localTime, Qt::ISODateWithMs), local.time);

    writer.close();
    QVERIFY(!writer.isOpen());
    QVERIFY(!writer.write(constantCurrent(), &error));
    QCOMPARE(readAll(path), expected);
}

void TstCsvWriter::openFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no such folder") << tmp.filePath(QStringLiteral("missing/log.csv"));
    QTest::newRow("a folder") << tmp.path();
    // Opens, but the header does not fit.
    QTest::newRow("full device") << QStringLiteral("/dev/full");
}

void TstCsvWriter::openFails()
{
    QFETCH(QString, path);
    CsvWriter writer;
    QString error;
    QVERIFY(!writer.open(path, &error));
    QVERIFY(!writer.isOpen());
    const QString start = QStringLiteral("cannot write %1: ").arg(path);
    QVERIFY2(error.startsWith(start) && error.size() > start.size(), qPrintable(error));
}

void TstCsvWriter::fullDiskLeavesWholeRows()
{
    // A file size limit stands in for a full disk: the write that crosses it is cut short, the
    // next one fails (EFBIG, once SIGXFSZ no longer ends the process).
    const QString path = tmp.filePath(QStringLiteral("full.csv"));
    CsvWriter writer;
    QString error;
    QVERIFY2(writer.open(path, &error), qPrintable(error));
    const QByteArray header = CsvWriter::header().toUtf8() + '\n';
    const QByteArray row = CsvWriter::row(constantCurrent()).toUtf8() + '\n';

    struct rlimit saved
    { };
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    limit.rlim_cur = rlim_t(header.size() + row.size() + row.size() / 2);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool first = writer.write(constantCurrent(), &error);
    const bool second = writer.write(constantCurrent(), &error);
    const QByteArray atLimit = readAll(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY2(first, qPrintable(error));
    QVERIFY(!second);
    QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(path)), qPrintable(error));
    QCOMPARE(atLimit, header + row);
    // With room again, the next row follows the last whole one directly.
    QVERIFY2(writer.write(constantCurrent(), &error), qPrintable(error));
    QCOMPARE(readAll(path), header + row + row);
}

QTEST_GUILESS_MAIN(TstCsvWriter)
#include "tst_csvwriter.moc"
