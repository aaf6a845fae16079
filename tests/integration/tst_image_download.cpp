/*
 * Checks image downloads end to end: a Bluetooth central writes an image id to the node, the node
 * fetches the picture over HTTP, and the test reads the outcome from the node's hooks, its log,
 * the telemetry records and the server's own list of requests. The server is a Python process
 * started once and shared by the tests, so those that compare requests first note how many there
 * were. An id is written after the node has started and the central has subscribed. Results come
 * in through the event loop, so the tests poll for a condition.
 */
#include "message_log.h"
#include "process_wait.h"
#include "test_cane_node.h"
#include "test_peripheral.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using P = VHalvexPeripheral;

namespace
{
const QBluetoothUuid IMAGE_ID(QStringLiteral("D25C8045-DD6B-4CFA-BB87-D6E292FB625B"));
const QString USER = QStringLiteral("facesr");
const QString PASSWORD = QStringLiteral("qwerty");
// Upper limit of one wait, not a delay: the QTRY macros go on as soon as their condition holds. It
// has to stay above the 30 s after which the node ends a request that is not answered completely.
const int DOWNLOAD_WAIT_MS = 60000;

// The ids the server knows, each with what it answers.
const QString PNG_ANNA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const QString JPEG_ANNA_CYRILLIC = "11111111-2222-3333-4444-555555555555";
const QString NAME_WITH_ZERO = "21111111-2222-3333-4444-555555555555";
const QString NOT_AN_IMAGE = "31111111-2222-3333-4444-555555555555";
const QString NO_NAME = "41111111-2222-3333-4444-555555555555";
const QString EMPTY_NAME = "51111111-2222-3333-4444-555555555555";
const QString ZERO_NAME = "61111111-2222-3333-4444-555555555555";
const QString SERVER_FAILS = "71111111-2222-3333-4444-555555555555";
// Left out of the images given to the server in initTestCase, which is what makes it answer Not
// Found.
const QString UNKNOWN = "81111111-2222-3333-4444-555555555555";
const QString ENDLESS = "91111111-2222-3333-4444-555555555555";
const QString TOO_MANY_PIXELS = "a1111111-2222-3333-4444-555555555555";
const QString NEVER_ANSWERED = "b1111111-2222-3333-4444-555555555555";
const QString TRICKLED = "c1111111-2222-3333-4444-555555555555";

// Encodes a picture of one colour in memory. The format is a Qt format name such as "PNG", and
// width and height come back in the hook text, so 4 by 3 is later expected as "image 4x3".
QByteArray imageBytes(const char* format, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A real HTTP server on a free loopback port that asks for Basic
// authentication and serves images by id.
class ImageServer
{
public:
    ImageServer() = default;
    ImageServer(const ImageServer&) = delete;
    ImageServer& operator=(const ImageServer&) = delete;
    ~ImageServer() { stop(); }

    // Empty when it is listening, or why it is not.
    QString start(const QJsonObject& images)
    {
        const QJsonObject config{{"user", USER}, {"password", PASSWORD}, {"images", images}};
        process.setProgram(QStringLiteral("/usr/bin/python3"));
        process.setArguments({QStringLiteral(IMAGE_SERVER_SCRIPT)});
        // The server's errors go straight to the test's own error output, which leaves its
        // standard output for the port and the request lines that are parsed here.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(PROCESS_WAIT_MS))
            return "/usr/bin/python3 did not start: " + process.errorString();
        // The compact form contains no line breaks, so the whole configuration is one line and the
        // added newline marks its end.
        process.write(QJsonDocument(config).toJson(QJsonDocument::Compact) + '\n');
        // Output can arrive in pieces, so this waits until a whole line is there. The time limit
        // starts anew with each piece.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(PROCESS_WAIT_MS))
                return QStringLiteral("The image server did not tell its port");
        }
        // toUShort gives 0 for text that is no number or does not fit 16 bits, so 0 can stand for
        // a missing port.
        port = process.readLine().trimmed().toUShort();
        return port ? QString() : QStringLiteral("The image server told no port");
    }

    // Closing its input ends the server.
    void stop()
    {
        // Makes a second call harmless: cleanupTestCase stops the server and the destructor calls
        // stop again.
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(PROCESS_WAIT_MS)) {
            process.kill();
            process.waitForFinished(PROCESS_WAIT_MS);
        }
    }

    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(port)); }

    // The requests it received so far: the target and whether the account
    // matched.
    QStringList requests()
    {
        // Takes the complete lines that have arrived and does not wait for more. A line read is
        // gone from the process, so it is kept in received and each call returns the full list
        // since the start. New output gets here through the event loop, which is why callers
        // compare inside a QTRY macro.
        while (process.canReadLine())
            received.append(QString::fromUtf8(process.readLine().trimmed()));
        return received;
    }

    // Stays 0 until start has read the port, so url() is usable only after start returned an empty
    // string.
    quint16 port = 0;

private:
    QProcess process;
    QStringList received;
};

// The id as its 16 raw bytes in the order of the text, so "0f1e2d3c-..." starts with 0x0f, 0x1e,
// 0x2d, 0x3c. This is the form written to the image id characteristic.
QByteArray rfc4122(const QString& id)
{
    return QUuid(id).toRfc4122();
}

// The reply has been handled: an image handed over, or a failure logged.
bool handled(const TestCaneNode& node, const MessageLog& log)
{
    // A hook is recorded for a success; a failure leaves hooks empty and shows only in the log.
    // The lines that every download logs first, the new id and the authentication request, match
    // none of the patterns below, so they do not end the wait early.
    if (!node.hooks.isEmpty())
        return true;
    for (const QString& line : log.messages) {
        if (line.startsWith("HTTP error: ") || line.startsWith("Image of ") ||
            line == QLatin1String("Failed to load image from HTTP response") ||
            line == QLatin1String("Failed to get name from HTTP response"))
            return true;
    }
    return false;
}

// Basic authentication sends "user:password" in base64, which anyone can decode, so that form must
// be absent from the log as well as the plain one. A failed check returns from this function only,
// though the test is still marked as failed; the callers use it as their last step.
void verifyNoSecret(const MessageLog& log, const QStringList& secrets)
{
    for (const QString& secret : secrets) {
        const QString basic = QString::fromLatin1((USER + ":" + secret).toUtf8().toBase64());
        for (const QString& line : log.messages) {
            QVERIFY2(!line.contains(secret), qPrintable(line));
            QVERIFY2(!line.contains(basic), qPrintable(line));
        }
    }
}
} // namespace

// Qt Test runs the private slots in the order of their declaration, between initTestCase and
// cleanupTestCase, and runs download once for each row of download_data.
class TestImageDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void download_data();
    void download();
    void accountInTheUrlIsNotUsed();
    void overlappingRequests();
    void stalledServersHoldNoDownload();

private:
    QTemporaryDir files;
    // Declared after files and so destroyed before it: the server has ended by the time the
    // directory with its images is removed.
    ImageServer server;
};

void TestImageDownload::initTestCase()
{
    QVERIFY(files.isValid());
    // Returns the path for the server's configuration. The file is closed, and its content written
    // out, when the lambda returns, before the server can be asked for it.
    const auto file = [this](const QString& name, const QByteArray& bytes) {
        QFile out(files.filePath(name));
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return out.fileName();
    };
    const QString png = file("anna.png", imageBytes("PNG", 4, 3));
    const QString jpeg = file("anna.jpg", imageBytes("JPG", 16, 8));
    const QString text = file("notes.txt", "these are not the pixels you are looking for");
    // Small as a file, 400 megapixels once decoded.
    QImage huge(20000, 20000, QImage::Format_Mono);
    // One bit per pixel makes 20000 x 20000 / 8 = 50 million bytes here, where 32 bits per pixel
    // would need 1.6 GB. Equal pixels are what lets the PNG shrink to a small file.
    huge.fill(0);
    QByteArray hugeBytes;
    QBuffer hugeBuffer(&hugeBytes);
    hugeBuffer.open(QIODevice::WriteOnly);
    QVERIFY(huge.save(&hugeBuffer, "PNG"));
    // Releases the 50 MB of pixels, since only the encoded bytes are needed from here on.
    huge = QImage();
    const QString hugePng = file("huge.png", hugeBytes);
    const auto image = [](const QString& path, const char* type, const QJsonValue& name,
                          int status = 200) {
        return QJsonObject{{"file", path}, {"type", type}, {"name", name}, {"status", status}};
    };
    // Names are given percent-encoded. "%D0%90%D0%BD%D0%BD%D0%B0%20K." decodes to "Анна K.", and
    // "Bob%00%FF%FEjunk" has a zero byte after Bob followed by bytes that are not valid UTF-8, so
    // anything read past the zero would show in the hook. A null name means no header at all,
    // which is a different case from an empty one.
    const QJsonObject images{
        {PNG_ANNA, image(png, "image/png", "Anna")},
        {JPEG_ANNA_CYRILLIC, image(jpeg, "image/jpeg", "%D0%90%D0%BD%D0%BD%D0%B0%20K.")},
        {NAME_WITH_ZERO, image(png, "image/png", "Bob%00%FF%FEjunk")},
        {NOT_AN_IMAGE, image(text, "image/png", "Carl")},
        {NO_NAME, image(png, "image/png", QJsonValue::Null)},
        {EMPTY_NAME, image(png, "image/png", "")},
        {ZERO_NAME, image(png, "image/png", "%00Dora")},
        {SERVER_FAILS, image(png, "image/png", "Eve", 500)},
        {ENDLESS, QJsonObject{{"answer", "endless"}, {"name", "Fay"}}},
        {TOO_MANY_PIXELS, image(hugePng, "image/png", "Gus")},
        {NEVER_ANSWERED, QJsonObject{{"answer", "never"}}},
        {TRICKLED, QJsonObject{{"answer", "trickle"}, {"name", "Hal"}}},
    };
    const QString error = server.start(images);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestImageDownload::cleanupTestCase()
{
    server.stop();
}

void TestImageDownload::download_data()
{
    // The values of a row must follow the columns in number, order and type. A row that expects a
    // hook leaves lastLine empty, and download() takes an empty lastLine as the sign of success.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("hooks");
    // The line that ends the handling of the reply, as a pattern.
    QTest::addColumn<QString>("lastLine");
    // What the server says about the account of each request, in the order of the requests.
    QTest::addColumn<QStringList>("accounts");

    // The node first asks without an account, is refused, and repeats the request with one, so a
    // single download makes two requests.
    const QStringList asked = {"missing", "ok"};
    QTest::newRow("png") << PNG_ANNA << PASSWORD << QStringList{"image 4x3 Anna"} << QString()
                         << asked;
    QTest::newRow("jpeg, name percent-encoded UTF-8")
        << JPEG_ANNA_CYRILLIC << PASSWORD << QStringList{QString::fromUtf8("image 16x8 Анна K.")}
        << QString() << asked;
    QTest::newRow("name ends at its zero byte")
        << NAME_WITH_ZERO << PASSWORD << QStringList{"image 4x3 Bob"} << QString() << asked;
    QTest::newRow("body is no image") << NOT_AN_IMAGE << PASSWORD << QStringList()
                                      << "^Failed to load image from HTTP response$" << asked;
    QTest::newRow("no name header") << NO_NAME << PASSWORD << QStringList()
                                    << "^Failed to get name from HTTP response$" << asked;
    QTest::newRow("empty name header") << EMPTY_NAME << PASSWORD << QStringList()
                                       << "^Failed to get name from HTTP response$" << asked;
    QTest::newRow("name starts with zero") << ZERO_NAME << PASSWORD << QStringList()
                                           << "^Failed to get name from HTTP response$" << asked;
    QTest::newRow("not found") << UNKNOWN << PASSWORD << QStringList()
                               << "^HTTP error: .*Not Found$" << asked;
    QTest::newRow("server error") << SERVER_FAILS << PASSWORD << QStringList()
                                  << "^HTTP error: .*Internal Server Error$" << asked;
    // The body is dropped once it grows past 8 MiB.
    QTest::newRow("larger than 8 MiB")
        << ENDLESS << PASSWORD << QStringList()
        << "^HTTP error: the image is larger than 8388608 bytes$" << asked;
    // The header's size is checked before anything is decoded.
    QTest::newRow("more than 16 megapixels")
        << TOO_MANY_PIXELS << PASSWORD << QStringList()
        << "^Image of 20000x20000 pixels is larger than 16 megapixels: not loaded$" << asked;
    // Asked again after the account was refused, the node gives up.
    QTest::newRow("wrong password")
        << PNG_ANNA << "qwertz" << QStringList() << "^HTTP error: .*requires authentication.*$"
        << QStringList{"missing", "wrong"};
}

void TestImageDownload::download()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    QFETCH(QStringList, hooks);
    QFETCH(QString, lastLine);
    QFETCH(QStringList, accounts);

    // The server's list holds the requests of earlier rows too; only those after this count belong
    // to this one.
    const int requestsBefore = server.requests().size();
    MessageLog log;
    VMemoryRadio radio;
    TestCaneNode node(server.url(), USER, password);
    // Makes the expected telemetry count 1 after one image.
    node.facesPerImage = 1;
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    // Counted after subscribing, so records sent up to then are not taken for the result of the
    // download.
    const int records = central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).size();
    // Drops what starting and connecting logged, so that messages 0 and 1 below are the first two
    // of the download.
    log.messages.clear();

    QVERIFY(central.write(IMAGE_ID, rfc4122(id)));
    QTRY_VERIFY_WITH_TIMEOUT(handled(node, log), DOWNLOAD_WAIT_MS);
    // The outcome can be visible while the reply is still pending; this waits until the node has
    // let go of it.
    QTRY_VERIFY_WITH_TIMEOUT(node.pendingImages().isEmpty(), DOWNLOAD_WAIT_MS);

    QCOMPARE(node.hooks, hooks);
    // The braces come from the text form QUuid gives an id.
    QCOMPARE(log.messages.value(0), "New image id got: {" + id + "}");
    QCOMPARE(log.messages.value(1), QStringLiteral("HTTP authentication required"));
    if (lastLine.isEmpty()) {
        QCOMPARE(log.messages.size(), 2);
        // The count the program changed for the image reaches the central.
        const QList<QByteArray> telemetry =
            central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
        QCOMPARE(telemetry.size(), records + 1);
        QCOMPARE(int(telemetry.last().at(15)), 1);
    } else {
        // Only the last line is matched, by pattern, because network errors also quote text that
        // varies, such as the URL.
        QVERIFY2(QRegularExpression(lastLine).match(log.messages.last()).hasMatch(),
                 qPrintable(log.messages.join('\n')));
        // A failed download changes no count, so no record may be added.
        QCOMPARE(central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).size(), records);
    }

    QStringList expected;
    for (const QString& account : accounts)
        expected << "/photos?id=" + id + " " + account;
    // The server's lines travel through a pipe and may come later than the reply itself, hence the
    // wait. For a download with the right account they are "/photos?id=<id> missing" and then the
    // same with "ok".
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().mid(requestsBefore), expected, DOWNLOAD_WAIT_MS);
    verifyNoSecret(log, {PASSWORD, password});
}

// The account is the user and password settings; one written into the URL
// setting is neither sent nor logged.
void TestImageDownload::accountInTheUrlIsNotUsed()
{
    const int requestsBefore = server.requests().size();
    QUrl url = server.url();
    // The user name is the right one and the password is not. If the node took the account from
    // the URL, the requests would not be reported as "missing" and then "ok".
    url.setUserName(USER);
    url.setPassword("urlsecret");
    MessageLog log;
    VMemoryRadio radio;
    TestCaneNode node(url, USER, PASSWORD);
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    // An id the server does not know makes the download fail, and so puts an error line in the
    // log, where a URL with its password could turn up.
    QVERIFY(central.write(IMAGE_ID, rfc4122(UNKNOWN)));
    QTRY_VERIFY_WITH_TIMEOUT(handled(node, log), DOWNLOAD_WAIT_MS);
    QVERIFY(log.messages.last().startsWith("HTTP error: "));
    QTRY_COMPARE_WITH_TIMEOUT(
        server.requests().mid(requestsBefore),
        (QStringList{"/photos?id=" + UNKNOWN + " missing", "/photos?id=" + UNKNOWN + " ok"}),
        DOWNLOAD_WAIT_MS);
    verifyNoSecret(log, {PASSWORD, "urlsecret"});
}

// Each reply is handled on its own, whichever comes first.
void TestImageDownload::overlappingRequests()
{
    MessageLog log;
    VMemoryRadio radio;
    TestCaneNode node(server.url(), USER, PASSWORD);
    node.facesPerImage = 2;
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    // The three ids are written without waiting in between, so their downloads are under way
    // together. The middle one has no name and must fail without disturbing the other two.
    for (const QString& id : {PNG_ANNA, NO_NAME, JPEG_ANNA_CYRILLIC})
        QVERIFY(central.write(IMAGE_ID, rfc4122(id)));
    QTRY_COMPARE_WITH_TIMEOUT(node.hooks.size(), 2, DOWNLOAD_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(log.messages.contains("Failed to get name from HTTP response"),
                             DOWNLOAD_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(node.pendingImages().isEmpty(), DOWNLOAD_WAIT_MS);
    QStringList hooks = node.hooks;
    // The replies may finish in either order. Sorted as text, "image 16x8" comes before "image
    // 4x3".
    hooks.sort();
    QCOMPARE(hooks, (QStringList{QString::fromUtf8("image 16x8 Анна K."), "image 4x3 Anna"}));
    // Two images with 2 faces each make 4; the image without a name adds nothing.
    QCOMPARE(int(central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last().at(15)), 4);
}

// Requests the server never completes end after 30 s each, with a line of
// their own, and free their connections for the downloads after them.
void TestImageDownload::stalledServersHoldNoDownload()
{
    MessageLog log;
    VMemoryRadio radio;
    TestCaneNode node(server.url(), USER, PASSWORD);
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    // More than Qt's connections to one server.
    const QStringList stalled = {NEVER_ANSWERED, NEVER_ANSWERED, NEVER_ANSWERED, NEVER_ANSWERED,
                                 NEVER_ANSWERED, TRICKLED,       TRICKLED};
    for (const QString& id : stalled)
        QVERIFY(central.write(IMAGE_ID, rfc4122(id)));
    const QString ended = QStringLiteral("HTTP error: no complete answer within 30 s");
    // Qt opens at most six connections to one HTTP server and there are seven requests. If the
    // last one starts only when a connection is freed, it ends about 60 s after the first was
    // sent, so the limit is 120 s here.
    QTRY_VERIFY2_WITH_TIMEOUT(log.messages.filter(ended).size() == stalled.size(),
                              qPrintable(log.messages.filter("HTTP error").join('\n')),
                              2 * DOWNLOAD_WAIT_MS);
    QVERIFY(central.write(IMAGE_ID, rfc4122(PNG_ANNA)));
    QTRY_COMPARE_WITH_TIMEOUT(node.hooks, QStringList{"image 4x3 Anna"}, DOWNLOAD_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(node.pendingImages().isEmpty(), DOWNLOAD_WAIT_MS);
    // Still seven error lines, so the download that followed added none.
    QCOMPARE(log.messages.filter("HTTP error: ").size(), stalled.size());
}

// Runs with an event loop but without a GUI application, so no display is needed. The moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestImageDownload)
#include "tst_image_download.moc"
