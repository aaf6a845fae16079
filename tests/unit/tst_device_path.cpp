/*
 * Runs VDevicePath::resolve() over a table of root and path pairs. Each row puts the root into the
 * TESSARY_ROOT environment variable and compares the result: an absolute path gains the root with
 * a single slash between them, and a relative one comes back unchanged.
 */
#include "platform/v_device_path.h"

#include <QtTest>

class TestDevicePath : public QObject
{
    Q_OBJECT
private slots:
    void resolve_data();
    void resolve();
};

void TestDevicePath::resolve_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no root") << QString() << "/dev/i2c-1"
                             << "/dev/i2c-1";
    QTest::newRow("root") << "/tmp/sandbox"
                          << "/sys/class/gpio/gpio5/value"
                          << "/tmp/sandbox/sys/class/gpio/gpio5/value";
    QTest::newRow("root with slash") << "/tmp/sandbox/"
                                     << "/home/pi/logs/"
                                     << "/tmp/sandbox/home/pi/logs/";
    QTest::newRow("root is /") << "/"
                               << "/sbin/brltty"
                               << "/sbin/brltty";
    QTest::newRow("relative path") << "/tmp/sandbox"
                                   << "logs/a.txt"
                                   << "logs/a.txt";
}

void TestDevicePath::resolve()
{
    QFETCH(QString, root);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // Null is not the same as empty here: QString() in the "no root" row is null and removes the
    // variable, so a value inherited from the shell cannot leak in.
    if (root.isNull())
        qunsetenv("TESSARY_ROOT");
    else
        qputenv("TESSARY_ROOT", root.toUtf8());
    QCOMPARE(VDevicePath::resolve(path), expected);
}

QTEST_GUILESS_MAIN(TestDevicePath)
#include "tst_device_path.moc"
