// The driver's parser and reply tracker against a model instrument whose latency changes during
// the run (ReplyModel.h): no published value may come from another field's query. The share of
// fields published for each kind of latency is printed.

#include "ReplyModel.h"

#include <QtTest/QtTest>

#include <random>

// Runs the model instrument over table rows of settings, several seeded runs to a row, and fails
// on the first run that reports a misplaced value. The counts of a row's runs are summed per kind
// of latency, and only then printed and checked, so a failing run leaves its row without figures.
// The last check sets a floor under the prompt share, since a driver that published nothing would
// misplace nothing.
Q_DECLARE_METATYPE(ReplyModel::Settings)

class TstReplyModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(qEnvironmentVariableIsSet("REPLYMODEL_DEBUG")
                                             ? QStringLiteral("mydmm.driver.debug=true")
                                             : QStringLiteral("mydmm.driver.debug=false"));
    }
    void noValueInAnotherField_data();
    void noValueInAnotherField();
};

void TstReplyModel::noValueInAnotherField_data()
{
    QTest::addColumn<ReplyModel::Settings>("settings");
    QTest::addColumn<int>("seeds");

    ReplyModel::Settings changing;
    changing.phases = ReplyModel::changingLatency();
    changing.muted = Protocol::line(Protocol::typed<Protocol::Command::OcpValue>);
    changing.setEvery = 7;
    QTest::newRow("changing latency, drops, garbled, one query muted") << changing << 6;

    ReplyModel::Settings clean = changing;
    clean.muted.clear();
    clean.dropPerMille = 0;
    clean.garblePerMille = 0;
    clean.setEvery = 0;
    QTest::newRow("changing latency only") << clean << 2;

    ReplyModel::Settings lossy = changing;
    lossy.dropPerMille = 150;
    lossy.garblePerMille = 50;
    lossy.jitterPercent = 20;
    QTest::newRow("changing latency, many drops, wide jitter") << lossy << 4;

    ReplyModel::Settings fiveWaits = changing;
    fiveWaits.phases = {{"prompt", 0, 60000},
                        {"1.25x", 1.25, 120000},
                        {"2.5x", 2.5, 240000},
                        {"5x", 5, 900000},
                        {"back to prompt", 0, 120000}};
    QTest::newRow("turning slower up to 5 waits late, and prompt") << fiveWaits << 2;

    // Lines the line adds: noise before and after replies, duplicates, lines nobody asked for,
    // replies that complete only after the next query went out.
    ReplyModel::Settings extra = changing;
    extra.noiseBeforePerMille = 30;
    extra.noiseAfterPerMille = 30;
    extra.duplicatePerMille = 30;
    extra.unsolicitedPerMille = 20;
    extra.splitPerMille = 30;
    QTest::newRow("changing latency, drops and every kind of extra line") << extra << 4;

    // A buffering bridge: each reply comes out only when the next line goes in.
    ReplyModel::Settings held = clean;
    held.phases = {{"prompt", 0, 120000}, {"2.25x", 2.25, 240000}, {"past the cap", 6.5, 240000}};
    held.hold = true;
    QTest::newRow("every reply held until the next line") << held << 2;

    // Steadily later than the longest reply wait: every reply comes after its tries.
    ReplyModel::Settings pastCap = clean;
    pastCap.phases = {{"prompt", 0, 60000}, {"past the cap", 6.5, 600000}, {"prompt", 0, 60000}};
    QTest::newRow("steadily past the longest wait") << pastCap << 2;
}

void TstReplyModel::noValueInAnotherField()
{
    QFETCH(ReplyModel::Settings, settings);
    QFETCH(int, seeds);

    QVector<ReplyModel::Kind> total;
    for (int seed = 1; seed <= seeds; ++seed) {
        std::mt19937 engine {quint32(seed)};
        ReplyModel::Run run(settings, [&engine](quint32 n) { return quint32(engine() % n); });
        const ReplyModel::Result result = run.run();
        QVERIFY2(result.misplaced.isEmpty(),
                 qPrintable(QStringLiteral("seed %1: ").arg(seed)
                            + result.misplaced.join(QStringLiteral("; "))));
        if (total.isEmpty())
            total = result.kinds;
        else
            for (int i = 0; i < total.size(); ++i) {
                total[i].cycles += result.kinds.at(i).cycles;
                total[i].fields += result.kinds.at(i).fields;
                total[i].published += result.kinds.at(i).published;
                total[i].misplaced += result.kinds.at(i).misplaced;
            }
    }
    for (const ReplyModel::Kind &kind : qAsConst(total)) {
        QVERIFY2(kind.cycles > 0, kind.name);
        QCOMPARE(kind.misplaced, 0);
        qInfo("%-15s cycles %4d, fields published %5.1f %% (%d of %d), misplaced %d", kind.name,
              kind.cycles, 100.0 * kind.published / kind.fields, kind.published, kind.fields,
              kind.misplaced);
    }
    // A prompt instrument loses only what it does not answer (the muted query, the drops) and
    // a field for each line that may have been another's; held replies cost more.
    const double promptShare = double(total.first().published) / total.first().fields;
    const double ceiling = settings.muted.isEmpty() ? 1.0 : 6.0 / 7;
    const double loss = settings.hold ? 0.5 : 0.2;
    QVERIFY2(promptShare >= ceiling - loss, qPrintable(QString::number(promptShare)));
}

QTEST_GUILESS_MAIN(TstReplyModel)
#include "tst_replymodel.moc"
