// psuctl as scripts drive it, run as a program against psu-sim on listed ports: the JSON Lines
// and CSV on standard output, and commands read while it polls, checked against what the
// simulator received (its transcript). The simulator starts at 5.00 V, 1.000 A, output off,
// OVP 32.00 V and OCP 5.200 A disarmed, here with a 10 ohm load.

#include <ExitCode.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest>

using namespace HostKit;

namespace {

const QString usbId = QStringLiteral(MYDMM_USB_ID);

QStringList usbPort(const QString &name)
{
    return {QStringLiteral("--listed"), name,
            QStringLiteral("--usb"),    usbId,
            QStringLiteral("--load"),   QStringLiteral("10")};
}

QString sanitizerReport(const QString &err)
{
    static const QRegularExpression report(QStringLiteral("^.*(Sanitizer|runtime error:).*$"),
                                           QRegularExpression::MultilineOption);
    return report.match(err).captured(0);
}

// psuctl under psu-sim, its standard output collected as it comes.
class Run
{
public:
    Run(const QStringList &simulator, const QStringList &arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(process.readAllStandardError()); });
        process.start(QStringLiteral(PSU_SIM_BINARY),
                      QStringList(simulator) << QStringLiteral("--exec") << QStringLiteral("--")
                                             << QStringLiteral(PSUCTL_BINARY) << arguments);
    }
    ~Run()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool finish(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning)
            return false;
        out += process.readAllStandardOutput();
        err += QString::fromLocal8Bit(process.readAllStandardError());
        return true;
    }
    // Runs the event loop until a line of standard output holds the pattern.
    bool waitForOut(const QString &pattern, int timeoutMs)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        QDeadlineTimer deadline(timeoutMs);
        while (!re.match(QString::fromUtf8(out)).hasMatch()) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        return true;
    }
    bool ended(int code) const
    {
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code
            && sanitizerReport(err).isEmpty();
    }
    QString context() const
    {
        return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
            .arg(process.exitCode())
            .arg(QString::fromUtf8(out), err);
    }

    QProcess process;
    QByteArray out;
    QString err;
};

// The objects of JSON Lines output; *why says what is not one object per line.
QList<QJsonObject> jsonLines(const QByteArray &out, QString *why)
{
    QList<QJsonObject> objects;
    if (!out.isEmpty() && !out.endsWith('\n'))
        *why = QStringLiteral("the output ends in half a line");
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *why = QStringLiteral("not a JSON object: %1").arg(QString::fromUtf8(line));
            return objects;
        }
        objects << document.object();
    }
    return objects;
}

QList<QJsonObject> readings(const QList<QJsonObject> &objects)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : objects) {
        if (!o.contains(QStringLiteral("event")))
            found << o;
    }
    return found;
}

QList<QJsonObject> events(const QList<QJsonObject> &objects, const QString &name)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : objects) {
        if (o.value(QStringLiteral("event")).toString() == name)
            found << o;
    }
    return found;
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

class TstPsuctlScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formats_data();
    void formats();

private:
    QTemporaryDir tmp;
};

void TstPsuctlScript::initTestCase()
{
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
}

void TstPsuctlScript::formats_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("json") << QStringLiteral("json");
    QTest::newRow("csv") << QStringLiteral("csv");
}

void TstPsuctlScript::formats()
{
    QFETCH(QString, format);
    const QString csvPath = tmp.filePath(QStringLiteral("formats-%1.csv").arg(format));
    Run run(usbPort(QStringLiteral("ttyACM90")),
            {QStringLiteral("--usb"), QStringLiteral("--format"), format,
             QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--voltage"),
             QStringLiteral("3.25"), QStringLiteral("--csv"), csvPath});
    QVERIFY2(run.finish(60000), qPrintable(run.context()));
    QVERIFY2(run.ended(ExitSuccess), qPrintable(run.context()));
    const QString csv = readText(csvPath);
    const QStringList rows = csv.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(rows.size() == 3, qPrintable(csv));

    if (format == QLatin1String("csv")) {
        // The same rows as the file, header first, and nothing else on standard output.
        QCOMPARE(QString::fromUtf8(run.out), csv);
        return;
    }

    QString why;
    const QList<QJsonObject> objects = jsonLines(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why + QLatin1Char('\n') + run.context()));
    const QList<QJsonObject> cycles = readings(objects);
    QVERIFY2(cycles.size() == 2, qPrintable(run.context()));
    for (int i = 0; i < cycles.size(); ++i) {
        const QJsonObject &c = cycles.at(i);
        QCOMPARE(c.value(QStringLiteral("cycle")).toInt(), i + 1);
        // The reading the CSV row of the same cycle holds, as JSON numbers and booleans.
        const QStringList cells = rows.at(i + 1).split(QLatin1Char(','));
        QCOMPARE(c.value(QStringLiteral("time")).toString(), cells.at(0));
        QCOMPARE(c.value(QStringLiteral("set_voltage")), QJsonValue(3.25));
        QCOMPARE(c.value(QStringLiteral("set_current")), QJsonValue(1));
        QCOMPARE(c.value(QStringLiteral("meas_voltage")), QJsonValue(0));
        QCOMPARE(c.value(QStringLiteral("ovp_level")), QJsonValue(32));
        QCOMPARE(c.value(QStringLiteral("ocp_level")), QJsonValue(5.2));
        QCOMPARE(c.value(QStringLiteral("mode")), QJsonValue(QStringLiteral("CV")));
        QCOMPARE(c.value(QStringLiteral("output")), QJsonValue(false));
        QCOMPARE(c.value(QStringLiteral("ovp")), QJsonValue(false));
        QVERIFY2(c.contains(QStringLiteral("link")), qPrintable(run.context()));
    }
    const QRegularExpression withOffset(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    for (const QJsonObject &o : objects)
        QVERIFY2(withOffset.match(o.value(QStringLiteral("time")).toString()).hasMatch(),
                 qPrintable(QString::fromUtf8(QJsonDocument(o).toJson())));

    // Events in their order: polling, the identity, the command, and the summary last.
    QCOMPARE(objects.constFirst().value(QStringLiteral("event")).toString(),
             QStringLiteral("polling"));
    QCOMPARE(events(objects, QStringLiteral("identity")).size(), 1);
    const QJsonObject summary = objects.constLast();
    QCOMPARE(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value(QStringLiteral("cycles")).toInt(), 2);
}

QTEST_GUILESS_MAIN(TstPsuctlScript)
#include "tst_psuctlscript.moc"
