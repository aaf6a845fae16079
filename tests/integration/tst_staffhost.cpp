// The cane's program on the files of a sandbox root, with the system's own
// touch and rm, and the Halvex on the in-memory radio.

#include "message_log.h"
#include "peripheral/v_halvex_peripheral.h"
#include "v_memory_central.h"
#include "v_memory_peripheral_controller.h"
#include "v_memory_radio.h"
#include "v_staffhost.h"

#include <QImage>
#include <QtTest>

using P = VHalvexPeripheral;

namespace
{
// The program's hooks within reach of the test.
class Staffhost : public VStaffhost
{
public:
    Staffhost()
        : VStaffhost(QStringLiteral("staffhost"), QBluetoothAddress(), QBluetoothAddress(),
                     QStringLiteral("/home/pi/report-log.zip"))
    {
    }
    using VStaffhost::processNewImage;
};

// The status with which the program's event loop ends when the alarm is sent
// from it: that of an exit it asked for, or -1 when the loop went on.
int loopStatusAfterAlarm(VStaffhost& node)
{
    QObject scope;
    QTimer::singleShot(0, &scope, [&] {
        node.sendAlarm();
        // A timer made now fires only after the loop had a chance to end.
        QTimer::singleShot(0, &scope, [] { QCoreApplication::exit(-1); });
    });
    return QCoreApplication::exec();
}
} // namespace

class TestStaffhost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void localAlarm_data();
    void localAlarm();
    void imageNames_data();
    void imageNames();

private:
    QString devicePath(const QString& path) const { return root->path() + path; }

    QTemporaryDir configHome;
    std::unique_ptr<QTemporaryDir> root;
};

void TestStaffhost::initTestCase()
{
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("staffhost");
}

void TestStaffhost::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    qputenv("TESSARY_ROOT", root->path().toUtf8());
    QVERIFY(QDir().mkpath(devicePath("/home/pi/ftp")));
}

void TestStaffhost::cleanup()
{
    qunsetenv("TESSARY_ROOT");
    root.reset();
}

void TestStaffhost::localAlarm_data()
{
    QTest::addColumn<QByteArray>("addresses");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");

    const QByteArray none(8, '\0');
    const QByteArray address = QByteArray::fromHex("5544332211000000");
    QTest::newRow("halvex-connected") << QByteArray() << true << -1 << QString();
    QTest::newRow("recognition-module-known") << address + none << false << 3 << QString();
    QTest::newRow("audio-module-known") << none + address << false << 3 << QString();
    QTest::newRow("no-other-node-known")
        << QByteArray() << false << -1 << "Addresses of other perpherals are not known.";
}

void TestStaffhost::localAlarm()
{
    QFETCH(QByteArray, addresses);
    QFETCH(bool, connected);
    QFETCH(int, status);
    QFETCH(QString, logged);

    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    if (!addresses.isEmpty())
        QVERIFY(central.write(P::PERIPHERALS_ADDRESSES_UUID, addresses));
    if (!connected)
        central.disconnectFromPeripheral();
    central.clearNotifications();

    const MessageLog log;
    QCOMPARE(loopStatusAfterAlarm(node), status);
    QVERIFY(log.anyContains("Sending local alarm request..."));
    if (!logged.isEmpty())
        QVERIFY2(log.anyContains(logged), qPrintable(log.messages.join('\n')));
    if (connected) {
        const QList<QByteArray> records = central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
        QVERIFY(!records.isEmpty());
        QCOMPARE(records.last().at(2), '\1');
    }
}

// The name comes from the image server: only a plain file name is saved, in
// the faces directory.
void TestStaffhost::imageNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("saved");

    QTest::newRow("plain") << "Анна"
                           << "/home/pi/ftp/Анна.png";
    QTest::newRow("with-a-dot") << "anna.k"
                                << "/home/pi/ftp/anna.k.png";
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("dot") << "." << QString();
    QTest::newRow("dot-dot") << ".." << QString();
    QTest::newRow("climbing-out") << "../../.bashrc" << QString();
    QTest::newRow("in-a-subdirectory") << "new/anna" << QString();
}

void TestStaffhost::imageNames()
{
    QFETCH(QString, name);
    QFETCH(QString, saved);

    VMemoryRadio radio;
    Staffhost node;
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    const MessageLog log;
    node.processNewImage(image, name);

    QVERIFY(log.anyContains("New image received: 4x3"));
    QVERIFY(log.anyContains("User name: " + name));
    QStringList files;
    QDirIterator everything(root->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (everything.hasNext())
        files << everything.next().mid(root->path().size());
    files.sort();
    if (saved.isEmpty()) {
        QCOMPARE(files, QStringList());
        return;
    }
    QStringList expected = {saved, "/home/pi/ftp/load_en.bin"};
    expected.sort();
    QCOMPARE(files, expected);
    QCOMPARE(QImage(devicePath(saved)).size(), QSize(4, 3));
}

QTEST_GUILESS_MAIN(TestStaffhost)
#include "tst_staffhost.moc"
