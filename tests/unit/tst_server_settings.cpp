#include "v_server_settings.h"

#include <QtTest>
#include <functional>

namespace
{

const quint64 SMART_CANE = 0xAABBCCDDEEFFull;

using Getter = std::function<QVariant(const VServerSettings&)>;

// Each getter's result as a QVariant of one type per kind, so that a table
// row can name the key and the value it must read as.
QVariant readKey(const VServerSettings& settings, const QString& key)
{
    static const QHash<QString, Getter> getters = {
        {"minFreeSpacePercent",
         [](const VServerSettings& s) { return QVariant(qulonglong(s.minFreeSpacePercent())); }},
        {"brailleDisplayMacAddress",
         [](const VServerSettings& s) {
             return QVariant(qulonglong(s.brailleDisplayMacAddress()));
         }},
        {"brailleDisplayName",
         [](const VServerSettings& s) { return QVariant(s.brailleDisplayName()); }},
        {"smartCaneAddress",
         [](const VServerSettings& s) {
             return QVariant(qulonglong(s.smartCaneAddress().toUInt64()));
         }},
        {"audioModuleAddress",
         [](const VServerSettings& s) {
             return QVariant(qulonglong(s.audioModuleAddress().toUInt64()));
         }},
        {"connectionsCount",
         [](const VServerSettings& s) { return QVariant(qulonglong(s.getConnectionsCount())); }},
        {"installUpdatesAutomatically",
         [](const VServerSettings& s) { return QVariant(s.installUpdatesAutomatically()); }},
        {"sendLogs", [](const VServerSettings& s) { return QVariant(s.sendLogs()); }},
        {"lastSendLogTime", [](const VServerSettings& s) { return QVariant(s.lastSendLogTime()); }},
    };
    return getters.value(key)(settings);
}

} // namespace

class TestServerSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void freshInstallationReadsDefaults();
    void logServerAsDeployed();
    void valuesAreStoredAtTheTopLevel();
    void storedValuesConvert_data();
    void storedValuesConvert();
    void connectionsCountPersistsAndWraps();
    void logsJustSentStoresTheCurrentTime();

private:
    QString settingsFile() const;
    QString storedText() const;

    QTemporaryDir configHome;
};

void TestServerSettings::initTestCase()
{
    QVERIFY(configHome.isValid());
    // Before the first settings object: Qt reads the location only once.
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("sightrelay");
}

void TestServerSettings::init()
{
    VServerSettings settings;
    settings.clear();
    settings.sync();
}

QString TestServerSettings::settingsFile() const
{
    return configHome.filePath("Quorrel/sightrelay.conf");
}

QString TestServerSettings::storedText() const
{
    QFile file(settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TestServerSettings::freshInstallationReadsDefaults()
{
    const VServerSettings settings;
    QCOMPARE(settings.fileName(), settingsFile());
    QCOMPARE(settings.minFreeSpacePercent(), uchar(10));
    QCOMPARE(settings.brailleDisplayMacAddress(), quint64(0));
    QCOMPARE(settings.brailleDisplayName(), QString());
    QVERIFY(settings.smartCaneAddress().isNull());
    QVERIFY(settings.audioModuleAddress().isNull());
    QCOMPARE(settings.getConnectionsCount(), quint16(0));
    QCOMPARE(settings.installUpdatesAutomatically(), false);
    QCOMPARE(settings.sendLogs(), false);
    QVERIFY(!settings.lastSendLogTime().isValid());
    QVERIFY(settings.logServerUrl().isEmpty());
    QVERIFY(settings.logServerUserName().isEmpty());
    QVERIFY(settings.logServerPassword().isEmpty());
}

void TestServerSettings::logServerAsDeployed()
{
    QDir().mkpath(QFileInfo(settingsFile()).path());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\nlogServerUrl=ftp://logs.example.net/incoming/\n"
               "logServerUserName=module@example.net\nlogServerPassword=a1b2c3d4e5\n");
    file.close();
    const VServerSettings settings;
    QCOMPARE(settings.logServerUrl(), QUrl("ftp://logs.example.net/incoming/"));
    QCOMPARE(settings.logServerUserName(), QStringLiteral("module@example.net"));
    QCOMPARE(settings.logServerPassword(), QStringLiteral("a1b2c3d4e5"));
}

void TestServerSettings::valuesAreStoredAtTheTopLevel()
{
    {
        VServerSettings settings;
        settings.setMinFreeSpacePercent(25);
        settings.setBrailleDisplayMacAddress(0x0012345678ABull);
        settings.setBrailleDisplayName("Focus 40");
        settings.setSmartCaneAddress(QBluetoothAddress(SMART_CANE));
        settings.setAudioModuleAddress(QBluetoothAddress("11:22:33:44:55:66"));
        settings.setInstallUpdatesAutomatically(true);
        settings.setSendLogs(true);
    }
    const QString text = storedText();
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.filter(QRegularExpression("^\\[")), QStringList{"[General]"});
    const QStringList expected = {
        "minFreeSpacePercent=25",
        "brailleDisplayMacAddress=" + QString::number(0x0012345678ABull),
        "brailleDisplayName=Focus 40",
        "smartCaneAddress=" + QString::number(SMART_CANE),
        "audioModuleAddress=" + QString::number(0x112233445566ull),
        "installUpdatesAutomatically=true",
        "sendLogs=true",
    };
    for (const QString& line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + " missing in:\n" + text));

    const VServerSettings reopened;
    QCOMPARE(reopened.minFreeSpacePercent(), uchar(25));
    QCOMPARE(reopened.brailleDisplayName(), QString("Focus 40"));
    QCOMPARE(reopened.smartCaneAddress(), QBluetoothAddress(SMART_CANE));
    QCOMPARE(reopened.audioModuleAddress(), QBluetoothAddress("11:22:33:44:55:66"));
    QCOMPARE(reopened.installUpdatesAutomatically(), true);
}

void TestServerSettings::storedValuesConvert_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("expected");

    // The file holds text, so text is what a restarted service reads.
    QTest::newRow("percent as text")
        << "minFreeSpacePercent" << QVariant("25") << QVariant(qulonglong(25));
    QTest::newRow("percent not a number")
        << "minFreeSpacePercent" << QVariant("lots") << QVariant(qulonglong(0));
    QTest::newRow("percent beyond 8 bits")
        << "minFreeSpacePercent" << QVariant("300") << QVariant(qulonglong(0));
    QTest::newRow("percent negative")
        << "minFreeSpacePercent" << QVariant(-1) << QVariant(qulonglong(0));
    QTest::newRow("count at 16 bits")
        << "connectionsCount" << QVariant("65535") << QVariant(qulonglong(65535));
    QTest::newRow("count beyond 16 bits")
        << "connectionsCount" << QVariant("65536") << QVariant(qulonglong(0));
    QTest::newRow("display address, full 64 bits")
        << "brailleDisplayMacAddress" << QVariant("18446744073709551615")
        << QVariant(qulonglong(0xFFFFFFFFFFFFFFFFull));
    QTest::newRow("display address not a number")
        << "brailleDisplayMacAddress" << QVariant("00:11:22:33:44:55") << QVariant(qulonglong(0));
    QTest::newRow("smart cane address as text")
        << "smartCaneAddress" << QVariant(QString::number(SMART_CANE))
        << QVariant(qulonglong(SMART_CANE));
    QTest::newRow("smart cane address 0 is no smart cane")
        << "smartCaneAddress" << QVariant("0") << QVariant(qulonglong(0));
    QTest::newRow("audio address beyond 48 bits")
        << "audioModuleAddress" << QVariant(QString::number(1ull << 48)) << QVariant(qulonglong(0));
    QTest::newRow("name stored as number")
        << "brailleDisplayName" << QVariant(42) << QVariant(QString("42"));
    QTest::newRow("flag as text") << "installUpdatesAutomatically" << QVariant("true")
                                  << QVariant(true);
    QTest::newRow("flag as number") << "sendLogs" << QVariant(0) << QVariant(false);
    QTest::newRow("time as text") << "lastSendLogTime" << QVariant("2024-03-01T10:15:00")
                                  << QVariant(QDateTime(QDate(2024, 3, 1), QTime(10, 15)));
    QTest::newRow("time not a time")
        << "lastSendLogTime" << QVariant("yesterday") << QVariant(QDateTime());
}

void TestServerSettings::storedValuesConvert()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, expected);

    VServerSettings settings;
    settings.setValue(key, stored);
    QCOMPARE(readKey(settings, key), expected);
}

void TestServerSettings::connectionsCountPersistsAndWraps()
{
    VServerSettings settings;
    QCOMPARE(settings.increaseConnectionsCount(), quint16(1));
    QCOMPARE(settings.increaseConnectionsCount(), quint16(2));
    QCOMPARE(settings.increaseConnectionsCount(), quint16(3));
    settings.sync();
    QVERIFY(storedText().split('\n').contains("connectionsCount=3"));
    QCOMPARE(VServerSettings().getConnectionsCount(), quint16(3));

    settings.setValue("connectionsCount", 65535);
    QCOMPARE(settings.increaseConnectionsCount(), quint16(0));
    QCOMPARE(settings.getConnectionsCount(), quint16(0));
}

void TestServerSettings::logsJustSentStoresTheCurrentTime()
{
    const QDateTime before = QDateTime::currentDateTime();
    {
        VServerSettings settings;
        settings.setLogsJustSent();
    }
    const QDateTime after = QDateTime::currentDateTime();
    const QDateTime stored = VServerSettings().lastSendLogTime();
    QVERIFY2(stored >= before && stored <= after, qPrintable(stored.toString(Qt::ISODateWithMs)));
}

QTEST_GUILESS_MAIN(TestServerSettings)
#include "tst_server_settings.moc"
