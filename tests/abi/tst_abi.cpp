// The binary interface against the checked-in baseline: a reordered, added or retyped
// operation of an interface, or a changed signal or slot of the driver's object, fails here.

#include "AbiTable.h"

#include <QFile>
#include <QtTest>

#include <vector>

namespace {

// The table lines of the baseline, without comments and blank lines.
QStringList baselineLines(const QString &path, QString *error)
{
    // An open failure sets `*error` and gives an empty list. A file holding only comments also
    // gives an empty list but leaves `*error` untouched, so callers have to check both to tell the
    // cases apart.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = file.errorString();
        return {};
    }
    QStringList lines;
    // The newline at the end of the file makes split() return a last empty string, which the
    // isEmpty() test drops. Lines are kept untrimmed, since the table's own lines are compared
    // with their two-space indent.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            lines.append(line);
    }
    return lines;
}

// Lines only in `before` as "- line", only in `after` as "+ line", in order (longest common
// subsequence). Empty when both are equal.
QStringList difference(const QStringList &before, const QStringList &after)
{
    const int n = before.size();
    const int m = after.size();
    // common[i][j] is the length of the longest common subsequence of `before` from i on and
    // `after` from j on. The extra row and column stay 0 and stand for an exhausted list. For
    // a,b,c against a,c, common[0][0] ends up as 2.
    std::vector<std::vector<int>> common(std::size_t(n + 1), std::vector<int>(std::size_t(m + 1)));
    // Filled from the end backwards, because each cell needs its neighbours at i + 1 and j + 1.
    for (int i = n - 1; i >= 0; --i) {
        for (int j = m - 1; j >= 0; --j) {
            common[i][j] = before.at(i) == after.at(j)
                ? common[i + 1][j + 1] + 1
                : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    QStringList lines;
    int i = 0;
    int j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && before.at(i) == after.at(j)) {
            ++i;
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            // On a tie the removal goes first. For a,b,c against a,c,b, after the shared a both
            // ways keep one more common line, so "- b" is written, c matches, and "+ b" follows.
            // The test j == m has to come before the comparison, as common[i][j + 1] would lie
            // outside the row there.
            lines.append(QStringLiteral("- ") + before.at(i++));
        } else {
            lines.append(QStringLiteral("+ ") + after.at(j++));
        }
    }
    return lines;
}

// The signals, slots and invokables of the interfaces' own contract: anything else in the
// driver's meta-objects is this plug-in's addition.
const QStringList contractMethods {
    QStringLiteral("updateVersion"),
    QStringLiteral("updateIdn"),
    QStringLiteral("updateInstrument"),
    QStringLiteral("updateOutput"),
    QStringLiteral("updateOutputTrack"),
    QStringLiteral("updateCx"),
    QStringLiteral("updateOvp"),
    QStringLiteral("updateOcp"),
    QStringLiteral("updateStroeIndex"),
    QStringLiteral("updateSource"),
    QStringLiteral("updateData"),
    QStringLiteral("slotSerialDevRead"),
    QStringLiteral("slotUSBRemoved"),
    QStringLiteral("slotReadThreadFinished"),
    QStringLiteral("slotLoopCommandBegin"),
    QStringLiteral("slotLoopCommandEnd"),
    QStringLiteral("slotWrite"),
    QStringLiteral("opened"),
    QStringLiteral("closed"),
    QStringLiteral("message"),
    QStringLiteral("display"),
};

// The text of one section of a Markdown file, from its heading to the next one of its level.
QString section(const QString &path, const QString &heading, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = file.errorString();
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll());
    // The newlines on both sides make the heading match as a whole line only, not as the start of
    // a longer one. A heading on the very first line of the file is therefore not found.
    const int start = text.indexOf(QStringLiteral("\n") + heading + QLatin1Char('\n'));
    if (start < 0) {
        *error = QStringLiteral("no section \"%1\"").arg(heading);
        return {};
    }
    // `start` is the newline before the heading itself, so the search begins one further on to
    // avoid finding the same heading again. Deeper headings ("### ") do not end the section,
    // because a space must follow the second #.
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    return text.mid(start, end < 0 ? -1 : end - start);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and the one ending in _data
// supplies the rows for its namesake. difference() is thus checked before matchesBaseline() relies
// on it.
class TstAbi : public QObject
{
    Q_OBJECT

private slots:
    void differenceNamesChangedLines_data();
    void differenceNamesChangedLines();
    void tableCoversEveryInterface();
    void matchesBaseline();
    void everyAdditionHasARowForHosts();
};

void TstAbi::differenceNamesChangedLines_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("expected");

    const QStringList abc {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QTest::newRow("equal") << abc << abc << QStringList();
    QTest::newRow("swapped") << abc
                             << QStringList {QStringLiteral("a"), QStringLiteral("c"),
                                             QStringLiteral("b")}
                             << QStringList {QStringLiteral("- b"), QStringLiteral("+ b")};
    QTest::newRow("appended") << abc << abc + QStringList {QStringLiteral("d")}
                              << QStringList {QStringLiteral("+ d")};
    QTest::newRow("removed") << abc << QStringList {QStringLiteral("a"), QStringLiteral("c")}
                             << QStringList {QStringLiteral("- b")};
}

void TstAbi::differenceNamesChangedLines()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, expected);
    QCOMPARE(difference(before, after), expected);
}

// Each interface fills its slots without gaps, and the driver's object shows its signals.
void TstAbi::tableCoversEveryInterface()
{
    const QStringList table = abiTable();
    // The space after the name keeps ISerialRS232 from also matching the ISerialRS232Vir line.
    // Exactly one match is required, and [1-9] rejects an interface with no slots.
    for (const char *name : {"IDmm", "IMyDmm", "ISerialDevice", "ISerialRS232", "ISerialRS232Vir"})
        QVERIFY2(table.filter(QRegularExpression(QStringLiteral("^interface %1 iid .* slots [1-9]")
                                                     .arg(QLatin1String(name))))
                         .size()
                     == 1,
                 name);
    // These phrases are the ones interfaceLines() writes for a gap, a non-virtual function and a
    // doubly used slot. The wording has to stay the same in both places for this check to work.
    for (const QString &line : table) {
        QVERIFY2(!line.contains(QLatin1String("not named here"))
                     && !line.contains(QLatin1String("not virtual"))
                     && !line.contains(QLatin1String("named twice")),
                 qPrintable(line));
    }
    QVERIFY(table.contains(QStringLiteral("meta-object MyDmm superclass Dmm")));
    QVERIFY(table
                .filter(QRegularExpression(QStringLiteral("^  method \\d+ signal public void "
                                                          "updateData\\(")))
                .size()
            == 1);
}

void TstAbi::matchesBaseline()
{
    QString error;
    const QStringList baseline = baselineLines(QStringLiteral(ABI_BASELINE), &error);
    // An empty baseline is caught here, before difference() would list the whole table as added
    // lines.
    QVERIFY2(
        !baseline.isEmpty(),
        qPrintable(QStringLiteral("cannot read %1: %2").arg(QStringLiteral(ABI_BASELINE), error)));
    const QStringList changes = difference(baseline, abiTable());
    if (!changes.isEmpty()) {
        QFAIL(qPrintable(
            QStringLiteral("the binary interface differs from %1 (- baseline, + now):\n%2\n"
                           "If the change is deliberate, update the baseline with "
                           "\"cmake --build --preset release --target abi_baseline\" and "
                           "commit it.")
                .arg(QStringLiteral(ABI_BASELINE), changes.join(QLatin1Char('\n')))));
    }
}

void TstAbi::everyAdditionHasARowForHosts()
{
    // One error string serves both reads, so it is checked after each. The additions come from the
    // baseline file, not from abiTable(); matchesBaseline() is what ties the two together.
    QString error;
    const QStringList baseline = baselineLines(QStringLiteral(ABI_BASELINE), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString rows
        = section(QStringLiteral(README_PATH), QStringLiteral("## What a host may notice"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // "  method 12 signal public void cycleCounts(int,int,int)", "  property 0 bool answering ..."
    const QRegularExpression method(QStringLiteral(R"(^  method \d+ \S+ \S+ \S+ (\w+)\()"));
    // Both patterns capture the bare name, here `cycleCounts` and `answering`. Slot, field and
    // heading lines match neither and are passed over.
    const QRegularExpression property(QStringLiteral(R"(^  property \d+ \S+ (\w+))"));
    QStringList additions;
    for (const QString &line : baseline) {
        QRegularExpressionMatch m = method.match(line);
        if (!m.hasMatch())
            m = property.match(line);
        if (m.hasMatch() && !contractMethods.contains(m.captured(1)))
            additions.append(m.captured(1));
    }
    // A known addition must turn up, so that an empty baseline or patterns that no longer fit the
    // table's line format cannot pass as "nothing to document".
    QVERIFY(additions.contains(QStringLiteral("withdrawCommands")));
    QStringList withoutRow;
    for (const QString &name : qAsConst(additions)) {
        // The name must follow a backtick directly and end at a backtick or an opening
        // parenthesis, so a longer name with the same beginning does not count as its row.
        const QRegularExpression named(QStringLiteral("`%1[`(]").arg(name));
        if (!rows.contains(named))
            withoutRow.append(name);
    }
    QVERIFY2(withoutRow.isEmpty(),
             qPrintable(QStringLiteral("no row in the README's \"What a host may notice\" for: ")
                        + withoutRow.join(QStringLiteral(", "))));
}

// This main() creates no application object, so the tests must not depend on an event loop.
QTEST_APPLESS_MAIN(TstAbi)
#include "tst_abi.moc"
