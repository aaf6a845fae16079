/*
 * Checks how VSmartCaneSettings maps its getters and setters to an INI file on disk.
 * initTestCase() points Qt at a temporary config directory, and init() deletes the settings file
 * before each test or data row, so no case sees values left by another. Write tests call a setter
 * and then look at the raw file text or read it back through a new object; read tests put text in
 * the file with writeFile() and then query the getters. The rows of storedForms_data() serve both
 * the successful and the failing store, so a setter added there is tested for both.
 */
#include "message_log.h"
#include "v_smart_cane_settings.h"

#include <QtTest>
#include <functional>

// Whether the file kept the value.
using Setter = std::function<bool(VSmartCaneSettings&)>;
// QTest keeps column values in a QVariant, so addColumn and QFETCH need the function type
// registered as a metatype.
Q_DECLARE_METATYPE(Setter)

class TestSmartCaneSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void withoutAFileTheDefaultsApply();
    void storedForms_data();
    void storedForms();
    void sosNumbersReadBack_data();
    void sosNumbersReadBack();
    void settingsThatCannotBeStored_data();
    void settingsThatCannotBeStored();
    void storedTextsRead_data();
    void storedTextsRead();
    void deployedValues();
    void logsJustSentStoresTheCurrentTime();

private:
    // Must match the organization and application names set in initTestCase(), since Qt builds the
    // path as config directory, organization, then application plus ".conf".
    QString settingsFile() const { return configHome.filePath("Quorrel/staffhost.conf"); }
    void writeFile(const QByteArray& content) const;
    QString storedText() const;

    // Lives as long as the test object; its destructor deletes the directory with whatever the
    // tests left in it.
    QTemporaryDir configHome;
};

void TestSmartCaneSettings::initTestCase()
{
    QVERIFY(configHome.isValid());
    // Before the first settings object: Qt reads the location only once.
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("staffhost");
}

void TestSmartCaneSettings::init()
{
    // The result is ignored because the file often does not exist yet. This does not remove a
    // directory at that path, so settingsThatCannotBeStored() has to clean up its own.
    QFile::remove(settingsFile());
}

void TestSmartCaneSettings::writeFile(const QByteArray& content) const
{
    // The Quorrel subdirectory does not exist in a fresh temporary directory, and opening a file
    // for writing does not create it.
    QDir().mkpath(QFileInfo(settingsFile()).path());
    QFile file(settingsFile());
    // On failure QVERIFY returns only from this helper: the test is marked failed, but its caller
    // carries on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QString TestSmartCaneSettings::storedText() const
{
    QFile file(settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TestSmartCaneSettings::withoutAFileTheDefaultsApply()
{
    const VSmartCaneSettings settings;
    // Proves that the redirection to the temporary directory works; otherwise the tests would be
    // using some other settings file.
    QCOMPARE(settings.fileName(), settingsFile());
    QCOMPARE(settings.brailleDisplayMacAddress(), 0ull);
    QCOMPARE(settings.brailleDisplayName(), QString());
    QCOMPARE(settings.speakerMacAddress(), 0ull);
    QCOMPARE(settings.speakerName(), QString());
    QCOMPARE(settings.sendLogs(), false);
    QVERIFY(!settings.lastSendLogTime().isValid());
    QCOMPARE(settings.language(), uchar(1));
    QCOMPARE(settings.sosPhoneNumbers(), QStringList());
    QCOMPARE(settings.smsText(), QStringLiteral("Нужна помощь!#coordinates.zendal #serial"));
    QVERIFY(settings.imageServerUrl().isEmpty());
    QVERIFY(settings.logServerUrl().isEmpty());
}

// What a setter leaves in the file, as the assistant or a person reads it.
void TestSmartCaneSettings::storedForms_data()
{
    QTest::addColumn<Setter>("set");
    QTest::addColumn<QString>("line");

    using S = VSmartCaneSettings&;
    QTest::newRow("display-as-a-number")
        << Setter([](S s) { return s.setBrailleDisplayMacAddress(0x00078049AB12ull); })
        << "brailleDisplayMacAddress=" + QString::number(0x00078049AB12ull);
    QTest::newRow("speaker-as-text")
        << Setter([](S s) { return s.setSpeakerMacAddress(0x001A7DDA7113ull); })
        << "speakerMacAddress=00:1A:7D:DA:71:13";
    // Address 0 stands for no speaker and is written as an empty value, not as 00:00:00:00:00:00.
    QTest::newRow("no-speaker-as-empty-text")
        << Setter([](S s) { return s.setSpeakerMacAddress(0); }) << "speakerMacAddress=";
    QTest::newRow("display-name") << Setter([](S s) { return s.setBrailleDisplayName("Focus 40"); })
                                  << "brailleDisplayName=Focus 40";
    QTest::newRow("speaker-name") << Setter([](S s) { return s.setSpeakerName("Kitchen"); })
                                  << "speakerName=Kitchen";
    QTest::newRow("send-logs") << Setter([](S s) { return s.setSendLogs(true); })
                               << "sendLogs=true";
    QTest::newRow("language") << Setter([](S s) { return s.setLanguage(3); }) << "language=3";
    // The key a deployment configures its one number in.
    QTest::newRow("sos-numbers") << Setter([](S s) {
        return s.setSosPhoneNumbers({"+79991234567", "112"});
    }) << "sosPhoneNumber=+79991234567, 112";
    QTest::newRow("sms-text") << Setter([](S s) { return s.setSmsText("Help me"); })
                              << "smsText=Help me";
}

void TestSmartCaneSettings::storedForms()
{
    QFETCH(Setter, set);
    QFETCH(QString, line);
    {
        // The inner scope destroys the settings object before the file is read, so the check looks
        // at what reached the disk.
        VSmartCaneSettings settings;
        QVERIFY(set(settings));
    }
    // Whole lines are compared, not substrings. Otherwise the expected "speakerMacAddress=" would
    // also match a line that still holds an address.
    QVERIFY2(storedText().split('\n').contains(line), qPrintable(storedText()));
}

// What the Halvex set is what the next start reads.
void TestSmartCaneSettings::sosNumbersReadBack_data()
{
    QTest::addColumn<QStringList>("numbers");
    QTest::newRow("three") << QStringList{"+79991234567", "112", "+4930123456"};
    QTest::newRow("one") << QStringList{"+79991234567"};
    QTest::newRow("none") << QStringList();
}

void TestSmartCaneSettings::sosNumbersReadBack()
{
    QFETCH(QStringList, numbers);
    // Starts from a different number so that the "none" row means something: storing an empty list
    // must replace +10000000000, not leave it to be read again.
    writeFile("[General]\nsosPhoneNumber=+10000000000\n");
    QVERIFY(VSmartCaneSettings().setSosPhoneNumbers(numbers));
    QCOMPARE(VSmartCaneSettings().sosPhoneNumbers(), numbers);
}

// A file that cannot be written (here a directory in its place, as a full or
// read-only disk would): every setter says so and logs it once.
void TestSmartCaneSettings::settingsThatCannotBeStored_data()
{
    storedForms_data();
}

void TestSmartCaneSettings::settingsThatCannotBeStored()
{
    QFETCH(Setter, set);
    QFETCH(QString, line);
    // Creates a directory named staffhost.conf, parents included, so the path cannot be opened as
    // a file.
    QVERIFY(QDir().mkpath(settingsFile()));
    const MessageLog log;
    VSmartCaneSettings settings;
    const bool stored = set(settings);
    // Removed before the checks on the setter, because a failing check returns at once and the
    // directory would then block the file for later tests.
    QVERIFY(QDir().rmdir(settingsFile()));
    QVERIFY(!stored);
    // The part before the first "=" is the key, so "smsText=Help me" gives "smsText" and the
    // shared rows need no extra column.
    const QString key = line.section('=', 0, 0);
    // Comparing the whole list also fails on a second message or an unrelated one.
    QCOMPARE(log.messages,
             QStringList{"Failed to store the setting " + key + " in " + settingsFile()});
}

// What the getters make of the file's texts, whoever wrote them.
void TestSmartCaneSettings::storedTextsRead_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<qulonglong>("display");
    QTest::addColumn<qulonglong>("speaker");

    // The display address is stored in decimal and the speaker address as hex pairs: 30066166546
    // is 0x000700154B12. Rows that leave out a key expect 0 for it.
    QTest::newRow("both") << QByteArray("brailleDisplayMacAddress=30066166546\n"
                                        "speakerMacAddress=00:1A:7D:DA:71:13\n")
                          << 30066166546ull << 0x001A7DDA7113ull;
    QTest::newRow("display-not-a-number")
        << QByteArray("brailleDisplayMacAddress=abc\n") << 0ull << 0ull;
    // A negative number must read as 0, not wrap round to a huge unsigned address.
    QTest::newRow("display-negative")
        << QByteArray("brailleDisplayMacAddress=-1\n") << 0ull << 0ull;
    QTest::newRow("speaker-empty") << QByteArray("speakerMacAddress=\n") << 0ull << 0ull;
    QTest::newRow("speaker-not-an-address")
        << QByteArray("speakerMacAddress=kitchen\n") << 0ull << 0ull;
    // Digits alone are no speaker address, although the same text would be a valid number for the
    // display key.
    QTest::newRow("speaker-as-a-number") << QByteArray("speakerMacAddress=1234\n") << 0ull << 0ull;
}

void TestSmartCaneSettings::storedTextsRead()
{
    QFETCH(QByteArray, stored);
    QFETCH(qulonglong, display);
    QFETCH(qulonglong, speaker);
    writeFile("[General]\n" + stored);
    const VSmartCaneSettings settings;
    QCOMPARE(settings.brailleDisplayMacAddress(), display);
    QCOMPARE(settings.speakerMacAddress(), speaker);
}

void TestSmartCaneSettings::deployedValues()
{
    writeFile("[General]\nsosPhoneNumber=+79991234567\nsmsText=Help!\n"
              "imageServerUrl=https://photos.example.net/api\nimageServerUser=camera\n"
              "imageServerPassword=s3cret\nlogServerUrl=ftp://logs.example.net/in/\n"
              "logServerUserName=cane\nlogServerPassword=l0gs\n");
    const VSmartCaneSettings settings;
    // A single value without a comma reads as a list of one number.
    QCOMPARE(settings.sosPhoneNumbers(), QStringList{"+79991234567"});
    QCOMPARE(settings.smsText(), QStringLiteral("Help!"));
    QCOMPARE(settings.imageServerUrl(), QUrl("https://photos.example.net/api"));
    QCOMPARE(settings.imageServerUser(), QStringLiteral("camera"));
    QCOMPARE(settings.imageServerPassword(), QStringLiteral("s3cret"));
    QCOMPARE(settings.logServerUrl(), QUrl("ftp://logs.example.net/in/"));
    QCOMPARE(settings.logServerUserName(), QStringLiteral("cane"));
    QCOMPARE(settings.logServerPassword(), QStringLiteral("l0gs"));
}

void TestSmartCaneSettings::logsJustSentStoresTheCurrentTime()
{
    // One second of slack lets the check pass even if the stored time has lost its milliseconds:
    // 12:00:05.700 cut to 12:00:05 is still after 12:00:04.700.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    {
        VSmartCaneSettings settings;
        QVERIFY(settings.setLogsJustSent());
    }
    const QDateTime stored = VSmartCaneSettings().lastSendLogTime();
    QVERIFY(stored.isValid());
    QVERIFY(stored >= before && stored <= QDateTime::currentDateTime());
}

// Runs with a QCoreApplication only, so no display is needed.
QTEST_GUILESS_MAIN(TestSmartCaneSettings)
#include "tst_smart_cane_settings.moc"
