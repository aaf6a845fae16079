#include "v_disk_manager.h"

#include <QtTest>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace
{

const QString LOG_DIRECTORY = "/home/pi/textLogs";
// Small enough to fill quickly, large enough that one page of rounding is far
// below the one percent that the cases below keep as margin.
const qint64 FILE_SYSTEM_SIZE = 8 * 1024 * 1024;

} // namespace

// The keeper runs on a real tmpfs of known size mounted as the sandbox root,
// so the root file system it measures is that tmpfs.
class TestDiskManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void deletesUntilEnoughIsFree_data();
    void deletesUntilEnoughIsFree();
    void caseInsensitiveNameOrder();
    void checksOnItsTimer();
    void noDirectoryConfigured();
    void unknownRootSizeDeletesNothing();

private:
    QString logFile(const QString& name) const;
    qint64 total() const;
    void writeFile(const QString& path, qint64 size);
    void fillUntilAvailableIs(double percent);

    std::unique_ptr<QTemporaryDir> base;
    QString root;
    bool mounted = false;
};

void TestDiskManager::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    root = base->filePath("root");
    QVERIFY(QDir().mkpath(root));
    const QByteArray options = "size=" + QByteArray::number(FILE_SYSTEM_SIZE);
    if (::mount("tmpfs", QFile::encodeName(root).constData(), "tmpfs", 0, options.constData()) != 0)
        QSKIP(qPrintable("The disk keeper needs a small tmpfs of its own and mounting one failed "
                         "(run as root): " +
                         QString::fromLocal8Bit(std::strerror(errno))));
    mounted = true;
    qputenv("TESSARY_ROOT", root.toUtf8());
    QVERIFY(QDir().mkpath(root + LOG_DIRECTORY));
}

void TestDiskManager::cleanup()
{
    qunsetenv("TESSARY_ROOT");
    if (mounted)
        QCOMPARE(::umount2(QFile::encodeName(root).constData(), MNT_DETACH), 0);
    mounted = false;
    base.reset();
}

QString TestDiskManager::logFile(const QString& name) const
{
    return root + LOG_DIRECTORY + "/" + name;
}

qint64 TestDiskManager::total() const
{
    return QStorageInfo(root).bytesTotal();
}

void TestDiskManager::writeFile(const QString& path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, 'x');
    for (qint64 left = size; left > 0; left -= block.size())
        QVERIFY(file.write(block.constData(), qMin<qint64>(left, block.size())) > 0);
}

// Writes a file outside the log directory until the available space is
// `percent` of the total, give or take one page.
void TestDiskManager::fillUntilAvailableIs(double percent)
{
    const qint64 available = QStorageInfo(root).bytesAvailable();
    const qint64 wanted = static_cast<qint64>(total() * percent / 100.0);
    QVERIFY(available > wanted);
    writeFile(root + "/filler.bin", available - wanted);
    const qint64 reached = QStorageInfo(root).bytesAvailable();
    QVERIFY2(qAbs(reached - wanted) <= 4096, qPrintable(QString::number(reached - wanted)));
}

void TestDiskManager::deletesUntilEnoughIsFree_data()
{
    QTest::addColumn<int>("minPercent");
    QTest::addColumn<QStringList>("remaining");

    const QStringList others = {"archive.txt", "keep.log", "readme.TXT"};
    // With 15 % available: 20 % wanted needs 5 %, and three logs of 3 % each
    // free enough after the second.
    QTest::newRow("need of 5 percent")
        << 20 << QStringList{"archive.txt", "c.txt", "keep.log", "readme.TXT"};
    QTest::newRow("enough free already") << 10 << QStringList{"a.txt", "b.txt", "c.txt"} + others;
    QTest::newRow("no minimum") << 0 << QStringList{"a.txt", "b.txt", "c.txt"} + others;
    QTest::newRow("all logs are not enough") << 50 << others;
}

void TestDiskManager::deletesUntilEnoughIsFree()
{
    QFETCH(int, minPercent);
    QFETCH(QStringList, remaining);

    const qint64 logSize = total() * 3 / 100;
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        writeFile(logFile(name), logSize);
    // Not text logs: another extension, another case, and a directory.
    writeFile(logFile("keep.log"), logSize);
    writeFile(logFile("readme.TXT"), logSize);
    QVERIFY(QDir().mkpath(logFile("archive.txt")));
    fillUntilAvailableIs(15);

    VDiskManager keeper(LOG_DIRECTORY);
    keeper.minFreeSpacePercent = static_cast<quint8>(minPercent);
    keeper.checkDisk();

    QStringList left =
        QDir(root + LOG_DIRECTORY).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    left.sort();
    remaining.sort();
    QCOMPARE(left, remaining);
    QVERIFY(QFile::exists(root + "/filler.bin"));
}

void TestDiskManager::caseInsensitiveNameOrder()
{
    const qint64 logSize = total() * 3 / 100;
    writeFile(logFile("B.txt"), logSize);
    writeFile(logFile("a.txt"), logSize);
    fillUntilAvailableIs(15);

    // Needs 1 %: the first log in the order frees enough.
    VDiskManager keeper(LOG_DIRECTORY);
    keeper.minFreeSpacePercent = 16;
    keeper.checkDisk();

    QVERIFY(!QFile::exists(logFile("a.txt")));
    QVERIFY(QFile::exists(logFile("B.txt")));
}

void TestDiskManager::checksOnItsTimer()
{
    writeFile(logFile("a.txt"), total() * 3 / 100);
    fillUntilAvailableIs(15);

    VDiskManager keeper(LOG_DIRECTORY);
    keeper.minFreeSpacePercent = 16;
    QTimer* timer = keeper.findChild<QTimer*>();
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 10000);
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
    QVERIFY(!QFile::exists(logFile("a.txt")));
}

void TestDiskManager::noDirectoryConfigured()
{
    // An empty directory must not stand for the working directory.
    writeFile(root + "/a.txt", total() * 3 / 100);
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root));

    QTest::ignoreMessage(QtWarningMsg,
                         "No directory with text logs is configured: no text log will be deleted");
    VDiskManager keeper(QString{});
    keeper.minFreeSpacePercent = 99;
    keeper.checkDisk();

    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(QFile::exists(root + "/a.txt"));
}

void TestDiskManager::unknownRootSizeDeletesNothing()
{
    // Sizes of a root that cannot be measured read as -1; with no minimum
    // that would still look like one byte missing.
    writeFile(logFile("a.txt"), 4096);
    qputenv("TESSARY_ROOT", base->filePath("absent").toUtf8());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root));

    VDiskManager keeper(LOG_DIRECTORY.mid(1));
    keeper.checkDisk();

    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(QFile::exists(logFile("a.txt")));
}

QTEST_GUILESS_MAIN(TestDiskManager)
#include "tst_disk_manager.moc"
