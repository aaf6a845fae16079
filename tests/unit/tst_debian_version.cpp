/*
 * Checks VDebianVersion::compare() against a table of version pairs, in both directions. On a
 * machine with dpkg each pair is also put to that program, so the table and the real tool must
 * agree.
 */
#include "v_debian_version.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

class TestDebianVersion : public QObject
{
    Q_OBJECT
private slots:
    void order_data();
    void order();
};

namespace
{
int sign(int value)
{
    // Only the sign of a comparison matters, so any positive result becomes 1 and any negative one
    // -1.
    return (value > 0) - (value < 0);
}
} // namespace

// The expected orders are what `dpkg --compare-versions` answered for each pair.
void TestDebianVersion::order_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");

    const auto row = [](const char* a, const char* b, int expected) {
        QTest::addRow("%s vs %s", a, b) << QString(a) << QString(b) << expected;
    };
    row("1.0.9", "1.0.10", -1);
    row("1.0.10", "1.0.9", 1);
    row("1.0.0", "1.0", 1);
    row("01.0", "1.0", 0);
    // A missing revision equals revision 0.
    row("1.0", "1.0-0", 0);
    // A tilde sorts before everything, even before the end of the string.
    row("1.0~rc1", "1.0", -1);
    row("1.0~~", "1.0~", -1);
    row("1.0~", "1.0", -1);
    row("1.0", "1.0~", 1);
    row("1.0~beta2", "1.0~beta10", -1);
    row("1.0~a", "1.0~B", 1);
    // After the digits the end comes first, then letters, then other characters, these in ASCII
    // order.
    row("1.0", "1.0a", -1);
    row("1.0a", "1.0+", -1);
    row("1.0+", "1.0.", -1);
    row("1.0A", "1.0a", -1);
    row("1.0Z", "1.0a", -1);
    row("2.0+b1", "2.0", 1);
    row("1.2+b1", "1.2.1", -1);
    // The epoch before the colon decides first; without one it is 0.
    row("1:1.0", "2.0", 1);
    row("0:1.0", "1.0", 0);
    row("10:1", "9:2", 1);
    row("1:0", "0:9", 1);
    row("1.0-1", "1.0-2", -1);
    row("1.0-1", "1.0-1.1", -1);
    row("1.0-1ubuntu1", "1.0-1", 1);
    row("1.0-a", "1.0-b", -1);
    row("1.0-1~bpo1", "1.0-1", -1);
    // The last hyphen starts the revision, so this compares 1.0-1 with 1.0 before any revision.
    row("1.0-1-1", "1.0-1", 1);
    row("1.2.3-4+deb12u1", "1.2.3-4", 1);
    row("2.0~", "2.0-0~", -1);
    row("0.0.1-246-ge44d18c", "0.0.1-247-g0", -1);
}

void TestDebianVersion::order()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    QCOMPARE(sign(VDebianVersion::compare(a, b)), expected);
    // Swapping the arguments must flip the sign, and 0 must stay 0.
    QCOMPARE(sign(VDebianVersion::compare(b, a)), -expected);

    // Where dpkg is at hand, it still agrees.
    const QString dpkg = QStandardPaths::findExecutable("dpkg");
    if (dpkg.isEmpty())
        return;
    const auto holds = [&](const char* relation) {
        // dpkg exits with 0 when the relation is true.
        return QProcess::execute(dpkg, {"--compare-versions", a, relation, b}) == 0;
    };
    QCOMPARE(holds("lt"), expected < 0);
    QCOMPARE(holds("eq"), expected == 0);
}

QTEST_GUILESS_MAIN(TestDebianVersion)
#include "tst_debian_version.moc"
