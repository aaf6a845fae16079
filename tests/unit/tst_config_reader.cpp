/*
 * Checks how VConfigReader loads an XML configuration, turns attributes into typed values and
 * follows attributes that name other files. Each case writes its files into a temporary directory,
 * loads the configuration from there and compares one or more getters. The configuration is passed
 * by its real path, while the paths inside the XML are device paths that the reader finds through
 * TESSARY_ROOT. Bad attribute values and absent side files must yield defaults; only an unusable
 * XML document makes loadConfig() fail.
 */
#include "v_config_reader.h"

#include <QTemporaryDir>
#include <QtTest>

// Side files live below a sandbox root, exactly where the configuration names
// them on the device.
class TestConfigReader : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void rejectedFiles_data();
    void rejectedFiles();
    void attributes_data();
    void attributes();
    void deviceNumber_data();
    void deviceNumber();
    void password_data();
    void password();
    void calibration_data();
    void calibration();
    void copiesShareTheDocument();

private:
    QString writeConfig(const QByteArray& xml);
    void writeSideFile(const QString& devicePath, const QByteArray& content);

    // Owns the sandbox of the current case; deleting it removes the directory and its files.
    std::unique_ptr<QTemporaryDir> root;
};

void TestConfigReader::init()
{
    // Qt Test calls init() before each data row, so no row sees files written by another one.
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // Must be set before a reader looks up a side file, since the attributes hold device paths
    // such as /home/pi/device-id.
    qputenv("TESSARY_ROOT", root->path().toUtf8());
}

QString TestConfigReader::writeConfig(const QByteArray& xml)
{
    writeSideFile("/etc/sightrelay/config.xml", xml);
    // The full path, because loadConfig() is given the file's actual place and not the device
    // path.
    return root->filePath("etc/sightrelay/config.xml");
}

void TestConfigReader::writeSideFile(const QString& devicePath, const QByteArray& content)
{
    // devicePath must start with a slash, as it is appended to the root directly.
    const QString path = root->path() + devicePath;
    QDir().mkpath(QFileInfo(path).path());
    // The file is closed when this object goes out of scope, so the content is on disk when the
    // reader opens it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void TestConfigReader::rejectedFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    // Tells a missing file from an empty one, as both rows have the same empty content.
    QTest::addColumn<bool>("write");
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("not XML") << QByteArray("config = yes") << true;
    // The attribute is complete, but the element never ends: a document that is not well-formed is
    // refused as a whole.
    QTest::newRow("unclosed") << QByteArray("<config hideTextTime=\"2\">") << true;
    // XML names are case-sensitive, so Config is not config.
    QTest::newRow("root in other case") << QByteArray("<Config/>") << true;
    // A config element further down does not count; it has to be the root.
    QTest::newRow("other root") << QByteArray("<settings><config/></settings>") << true;
}

void TestConfigReader::rejectedFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, write);
    const QString path = write ? writeConfig(content) : root->filePath("nowhere.xml");
    VConfigReader reader;
    QVERIFY(!reader.loadConfig(path));
}

void TestConfigReader::attributes_data()
{
    QTest::addColumn<QByteArray>("xml");
    // The attribute is in minutes and the getter in milliseconds: 2 gives 2 * 60000 = 120000.
    QTest::addColumn<qint64>("hideMs");
    QTest::addColumn<uint>("port");
    QTest::addColumn<QString>("textLogs");
    QTest::addColumn<QString>("archive");

    QTest::newRow("all set") << QByteArray(
                                    "<config hideTextTime=\"2\" bluetoothServerPort=\"8111\" "
                                    "directoryWithTextLogs=\"/home/pi/texts\" "
                                    "logsFileTosend=\"/tmp/recognition-module.log\"/>")
                             << qint64(120000) << 8111u << "/home/pi/texts"
                             << "/tmp/recognition-module.log";
    QTest::newRow("absent") << QByteArray("<config/>") << qint64(0) << 0u << QString() << QString();
    // Text that is no number gives 0, and so does a negative port, since ports are unsigned.
    QTest::newRow("not numbers") << QByteArray(
                                        "<config hideTextTime=\"abc\" bluetoothServerPort=\"-5\"/>")
                                 << qint64(0) << 0u << QString() << QString();
    // Unlike the port, the time is signed, and -1 is kept as -60000.
    QTest::newRow("negative minutes") << QByteArray("<config hideTextTime=\"-1\"/>")
                                      << qint64(-60000) << 0u << QString() << QString();
    // Minutes whose milliseconds no 64-bit count holds are no valid time.
    QTest::newRow("minutes beyond milliseconds")
        << QByteArray("<config hideTextTime=\"153722867280913\"/>") << qint64(0) << 0u << QString()
        << QString();
    QTest::newRow("negative minutes beyond milliseconds")
        << QByteArray("<config hideTextTime=\"-153722867280913\"/>") << qint64(0) << 0u << QString()
        << QString();
    // The largest qint64 is 9223372036854775807. Divided by 60000 that leaves 153722867280912
    // whole minutes, or 9223372036854720000 ms; one minute more would overflow, which is why the
    // rows above expect 0.
    QTest::newRow("largest minutes")
        << QByteArray("<config hideTextTime=\"153722867280912\"/>")
        << qint64(153722867280912LL * 60000) << 0u << QString() << QString();
}

void TestConfigReader::attributes()
{
    QFETCH(QByteArray, xml);
    QFETCH(qint64, hideMs);
    QFETCH(uint, port);
    QFETCH(QString, textLogs);
    QFETCH(QString, archive);
    VConfigReader reader;
    QVERIFY(reader.loadConfig(writeConfig(xml)));
    // The cast gives both sides of QCOMPARE the same type, whatever integer the duration counts
    // in.
    QCOMPARE(qint64(reader.hideTextTime().count()), hideMs);
    QCOMPARE(reader.bluetoothServerPort(), port);
    QCOMPARE(reader.directoryWithTextLogs(), textLogs);
    QCOMPARE(reader.logsFileTosend(), archive);
}

void TestConfigReader::deviceNumber_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<uint>("number");
    // Only the first line counts, without its surrounding blanks: 42 is read and 17 ignored.
    QTest::newRow("padded, more lines") << QByteArray("  42 \n17\n") << 42u;
    // 0 stands for every unusable number, so a caller cannot tell an empty file from a malformed
    // one.
    QTest::newRow("empty") << QByteArray() << 0u;
    QTest::newRow("not a number") << QByteArray("forty-two\n") << 0u;
    QTest::newRow("negative") << QByteArray("-3\n") << 0u;
}

void TestConfigReader::deviceNumber()
{
    QFETCH(QByteArray, file);
    QFETCH(uint, number);
    writeSideFile("/home/pi/device-id", file);
    VConfigReader reader;
    QVERIFY(reader.loadConfig(writeConfig("<config deviceIdPath=\"/home/pi/device-id\"/>")));
    QCOMPARE(reader.deviceId(), number);
}

void TestConfigReader::password_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("password");

    const QByteArray named = "<config><xmpp clientXmppPassword=\"/home/pi/xmpp\"/></config>";
    QTest::newRow("trimmed first line") << named << QByteArray("  s3cr3t \nother\n") << "s3cr3t";
    // The explicit length 8 keeps the bytes after the zero; without it QByteArray would stop at
    // "abc" and the row would prove nothing.
    QTest::newRow("up to NUL") << named << QByteArray("abc\0def\n", 8) << "abc";
    // password() writes the side file in every row, so these rows also show that the reader does
    // not fall back on that path when the configuration does not name it.
    QTest::newRow("no xmpp element") << QByteArray("<config/>") << QByteArray("x\n") << QString();
    QTest::newRow("no attribute") << QByteArray("<config><xmpp/></config>") << QByteArray("x\n")
                                  << QString();
    // Names a path that is never written; the configuration still loads and the password is empty.
    QTest::newRow("file missing")
        << QByteArray("<config><xmpp clientXmppPassword=\"/home/pi/none\"/></config>")
        << QByteArray("x\n") << QString();
}

void TestConfigReader::password()
{
    QFETCH(QByteArray, xml);
    QFETCH(QByteArray, file);
    QFETCH(QString, password);
    writeSideFile("/home/pi/xmpp", file);
    VConfigReader reader;
    QVERIFY(reader.loadConfig(writeConfig(xml)));
    QCOMPARE(reader.clientXmppPassword(), password);
}

void TestConfigReader::calibration_data()
{
    using Values = std::vector<double>;
    QTest::addColumn<QByteArray>("file");
    // The file's first line holds the voltages and its second the levels.
    QTest::addColumn<Values>("voltages");
    QTest::addColumn<Values>("levels");

    QTest::newRow("two lines") << QByteArray("3.0,3.5,4.2\n0,50,100\n") << Values{3.0, 3.5, 4.2}
                               << Values{0.0, 50.0, 100.0};
    // An empty piece becomes 0.0 instead of being dropped, so later values keep their position and
    // still match their level.
    QTest::newRow("empty piece") << QByteArray("3.0,,4.2\n0,50,100\n") << Values{3.0, 0.0, 4.2}
                                 << Values{0.0, 50.0, 100.0};
    // A missing second line leaves the levels empty; the two lists need not be equally long.
    QTest::newRow("one line") << QByteArray("3.0,4.2\n") << Values{3.0, 4.2} << Values{};
    // Blanks around a number are trimmed, a piece that is no number counts as 0.0, and lines after
    // the second are ignored.
    QTest::newRow("padded, junk") << QByteArray(" 3.1,x,4 \n1,2\nignored\n")
                                  << Values{3.1, 0.0, 4.0} << Values{1.0, 2.0};
    // With no comma the whole of "3;5" is one piece, and that is no number.
    QTest::newRow("only commas separate") << QByteArray("3;5\n1\n") << Values{0.0} << Values{1.0};
}

void TestConfigReader::calibration()
{
    using Values = std::vector<double>;
    QFETCH(QByteArray, file);
    QFETCH(Values, voltages);
    QFETCH(Values, levels);
    writeSideFile("/home/pi/battery.csv", file);
    VConfigReader reader;
    QVERIFY(reader.loadConfig(writeConfig("<config batteryData=\"/home/pi/battery.csv\"/>")));
    const std::vector<std::vector<double>> calibration = reader.getBatteryCalibration();
    // Checked before indexing: there are two lists even when one of them is empty.
    QCOMPARE(calibration.size(), size_t(2));
    QCOMPARE(calibration[0], voltages);
    QCOMPARE(calibration[1], levels);
}

void TestConfigReader::copiesShareTheDocument()
{
    VConfigReader reader;
    QVERIFY(reader.loadConfig(writeConfig("<config bluetoothServerPort=\"9000\"/>")));
    // The copy is made after loading and never loads anything itself, so its answers come from the
    // document the first reader parsed.
    const VConfigReader copy = reader;
    QCOMPARE(copy.bluetoothServerPort(), 9000u);
    // Without a batteryData attribute the result still has its two lists, both empty.
    const std::vector<std::vector<double>> none = copy.getBatteryCalibration();
    QCOMPARE(none.size(), size_t(2));
    QVERIFY(none[0].empty() && none[1].empty());
}

QTEST_GUILESS_MAIN(TestConfigReader)
#include "tst_config_reader.moc"
