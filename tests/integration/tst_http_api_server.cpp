/*
 * Runs a VHttpApiServer inside the test process and checks it from both sides: over HTTP on
 * loopback, and through its setters and signals. A new server on a free port is made before each
 * test, and its signals are written down as text in `emitted` in the order they arrive. The server
 * answers on a thread of its own while its signals come queued to the main thread, so a test
 * typically sends a request, calls settle() and then compares `emitted`. Plain sockets replace the
 * network manager where a test needs unfinished requests, held connections or the exact bytes.
 * Tests of limits put a server with other limits in place of the first.
 */
#include "stream_capture.h"
#include "v_http_api_server.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <atomic>
#include <memory>

namespace
{

// Generous bound on anything the tests wait for: only a broken server reaches it.
const int WAIT_MS = 30000;

// The eight pairs that /settings demands; a body lacking one of them is answered with 400.
// bluetoothConnected is 1 here so that a node value of false can be told from the one sent.
const QByteArray ALL_SETTINGS = "pushToRecognize=0&usingMicrophoneArray=1&fontsScale=1.25"
                                "&bluetoothConnected=1&useDemoMode=1&saveSound=0"
                                "&enableOnlineChat=1&enableOnlineChatComments=0";

// The status stays 0 and the texts stay empty when no HTTP answer arrived.
struct Reply {
    int status = 0;
    QByteArray reason;
    QByteArray contentType;
    QByteArray body;
};

// The overloads of shown() turn signal arguments into the text that watch() records. A signal with
// another argument type needs an overload here.
QString shown(bool value)
{
    return value ? "true" : "false";
}
QString shown(double value)
{
    // Seventeen digits tell neighbouring doubles apart, as the epsilon rows need:
    // 1.0000000000000004 does not become 1. Numbers exact in binary stay short, such as 1.25, but
    // 0.1 would read 0.10000000000000001, so expected scales are best chosen exact.
    return QString::number(value, 'g', 17);
}
QString shown(const QString& value)
{
    return value;
}

} // namespace

// Lives on the main thread, where queued signals are delivered whenever a wait runs the event
// loop. `emitted` is therefore written and read on one thread and needs no lock.
class TestHttpApiServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void textEmitsPhrase_data();
    void textEmitsPhrase();
    void anyMethodWorks_data();
    void anyMethodWorks();
    void oneValueRequest_data();
    void oneValueRequest();
    void settingsAdoptsUnknownValuesThenAnswersNodeValues();
    void settingsHandsOverPendingStateOnce();
    void settingsFindsKeys_data();
    void settingsFindsKeys();
    void settingsRejectsIncompleteBody_data();
    void settingsRejectsIncompleteBody();
    void unknownPathGets404_data();
    void unknownPathGets404();
    void signalsLeaveServerThreadQueued();
    void listensOnLoopbackAddressOnly();
    void unusablePortLeavesProgramRunning_data();
    void unusablePortLeavesProgramRunning();
    void destructionIsPrompt_data();
    void destructionIsPrompt();
    void quietConnectionsAreClosed_data();
    void quietConnectionsAreClosed();
    void connectionsBeyondTheCapWait();
    void oversizedRequestsAreRefusedEarly_data();
    void oversizedRequestsAreRefusedEarly();
    void failedBindIsRetried();
    void noPortServesNothing();
    void userTextsAreBounded();

private:
    // `name` is kept as a pointer for as long as the connection lasts, so pass a string literal.
    template <typename... Args>
    void watch(void (VHttpApiServer::*signal)(Args...), const char* name);
    void record(const QString& entry);
    Reply request(const QByteArray& method, const QString& path, const QByteArray& body = {});
    QJsonObject settings(const QByteArray& body = ALL_SETTINGS);
    void settle();

    // What the server writes to standard error, its complaints, in this test.
    std::unique_ptr<StreamCapture> standardError;
    // Declared after the capture and so destroyed before it: the server's thread has ended when
    // its standard error goes away.
    std::unique_ptr<VHttpApiServer> server;
    std::unique_ptr<QNetworkAccessManager> network;
    // Signals of the server in the order they reached this object.
    QStringList emitted;
    // Raised by record() and compared with 0 in cleanup(), so the check covers each test without a
    // line of its own.
    int deliveredOffMainThread = 0;
    // Atomic because the server's thread writes it and the main thread reads it.
    std::atomic<QThread*> emittingThread{nullptr};

public slots:
    // Called directly on the thread that emits the server's signal.
    void noteEmittingThread();
};

void TestHttpApiServer::init()
{
    // One object runs all the tests, so what the last one recorded has to go.
    emitted.clear();
    deliveredOffMainThread = 0;
    // Made before the server's thread starts and dropped after it ends, so
    // that the thread writes into it only while it surely exists.
    standardError = std::make_unique<StreamCapture>(std::cerr);
    // Port 0 lets the system pick a free one; listeningPort() then tells which, and 0 there would
    // mean that nothing is bound.
    server = std::make_unique<VHttpApiServer>(0);
    QVERIFY(server->listeningPort() != 0);
    using S = VHttpApiServer;
    // A signal not listed here never reaches `emitted`, and a test that expects silence would miss
    // it. New signals of the server need a line too.
    watch(&S::clearTexts, "clearTexts");
    watch(&S::removeLastPhrase, "removeLastPhrase");
    watch(&S::addNewText, "addNewText");
    watch(&S::currentPushToRecognizeReceived, "currentPushToRecognizeReceived");
    watch(&S::currentUseDemoModeReceived, "currentUseDemoModeReceived");
    watch(&S::currentSaveSoundReceived, "currentSaveSoundReceived");
    watch(&S::currentEnableOnlineChatReceived, "currentEnableOnlineChatReceived");
    watch(&S::currentEnableOnlineChatCommentsReceived, "currentEnableOnlineChatCommentsReceived");
    watch(&S::activeMicrophoneChanged, "activeMicrophoneChanged");
    watch(&S::fontsScaleChanged, "fontsScaleChanged");
    watch(&S::currentHalvexConnectedReceived, "currentHalvexConnectedReceived");
    watch(&S::saveVoltage, "saveVoltage");
    network = std::make_unique<QNetworkAccessManager>();
    // Requests go straight to loopback, whatever proxy is configured for the application.
    network->setProxy(QNetworkProxy::NoProxy);
}

void TestHttpApiServer::cleanup()
{
    // The client lets go of its connections first, then the server ends its thread, and the
    // capture that this thread writes into goes last.
    network.reset();
    server.reset();
    standardError.reset();
    // Compared after the server is gone, so that nothing can be delivered behind the check.
    QCOMPARE(deliveredOffMainThread, 0);
}

template <typename... Args>
void TestHttpApiServer::watch(void (VHttpApiServer::*signal)(Args...), const char* name)
{
    // With `this` as context, a signal emitted on the server's thread is queued to the thread of
    // this object. The arguments are taken by value, since the emitter has moved on by then.
    connect(server.get(), signal, this, [this, name](Args... args) {
        // A phrase "da" becomes "addNewText(da)", and a signal without arguments gives an empty
        // list and so "clearTexts()". Both places are filled by one arg() call, so a %1 inside a
        // phrase stays as it is.
        record(QString("%1(%2)").arg(name, QStringList{shown(args)...}.join(", ")));
    });
}

void TestHttpApiServer::record(const QString& entry)
{
    // Counted here and judged in cleanup(), as a failed comparison in this function would merely
    // return to the emitter.
    if (QThread::currentThread() != thread())
        ++deliveredOffMainThread;
    emitted << entry;
}

// Blocks until the reply is finished, but runs the event loop meanwhile, so queued signals may
// reach `emitted` before this returns. Without a reply within WAIT_MS it warns and hands back a
// status of 0, which fails the caller's comparison.
Reply TestHttpApiServer::request(const QByteArray& method, const QString& path,
                                 const QByteArray& body)
{
    QNetworkRequest outgoing(
        QUrl(QString("http://127.0.0.1:%1%2").arg(server->listeningPort()).arg(path)));
    // Goes with JSON bodies as well: the phrases of textEmitsPhrase() are sent under this form
    // type.
    outgoing.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // A reply to HEAD has no body whatever its headers announce, and head() lets Qt know that.
    std::unique_ptr<QNetworkReply> reply(method == "HEAD"
                                             ? network->head(outgoing)
                                             : network->sendCustomRequest(outgoing, method, body));
    // Made before isFinished() is asked, so that an end between the two cannot be missed.
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(WAIT_MS))
        qWarning("no reply to %s %s", method.constData(), qPrintable(path));
    // Qt treats a 400 or 404 as an error of the reply, yet status, reason and body can still be
    // read from it.
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    result.contentType = reply->rawHeader("Content-Type");
    result.body = reply->readAll();
    return result;
}

QJsonObject TestHttpApiServer::settings(const QByteArray& body)
{
    const Reply reply = request("POST", "/settings", body);
    // A warning in place of QCOMPARE, which cannot return from a function with a result. The empty
    // object then fails the comparison in the caller.
    if (reply.status != 200)
        qWarning("/settings answered %d", reply.status);
    return QJsonDocument::fromJson(reply.body).object();
}

// Every signal the server emitted before answering /saveVoltage has reached
// this object once that request's signal has: queued calls arrive in order.
void TestHttpApiServer::settle()
{
    QCOMPARE(request("POST", "/saveVoltage").status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(emitted.contains("saveVoltage()"), WAIT_MS);
    // The marker is taken out again, so that tests compare `emitted` as though settle() had sent
    // nothing. Being last, it also shows that no signal came after it.
    QCOMPARE(emitted.takeLast(), QString("saveVoltage()"));
}

void TestHttpApiServer::textEmitsPhrase_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("phrase");

    // Three bytes of UTF-8 each.
    const QString longPhrase(int(VHttpApiServer::MAX_BODY_SIZE / 3) - 20, QChar(0x2800));
    QTest::newRow("phrase") << QByteArray(R"({"chat":{"phrase":"Привет, mir"}})") << "Привет, mir";
    QTest::newRow("other members")
        << QByteArray(R"({"id":3,"chat":{"lang":"ru","phrase":"da"}})") << "da";
    // The 20 characters left out of the phrase free 60 bytes, and the indented JSON around it
    // takes about 45. The body thus ends some 15 bytes below the limit.
    const QByteArray longBody =
        QJsonDocument(QJsonObject{{"chat", QJsonObject{{"phrase", longPhrase}}}}).toJson();
    QVERIFY(longBody.size() <= int(VHttpApiServer::MAX_BODY_SIZE));
    QTest::newRow("phrase just below the body limit") << longBody << longPhrase;
    // The length is spelled out because QByteArray would stop at the first zero byte: 24 bytes of
    // JSON, the zero byte, 7 of garbage and the literal's own terminator make 33.
    QTest::newRow("ends at NUL") << QByteArray(R"({"chat":{"phrase":"hi"}})"
                                               "\0garbage",
                                               33)
                                 << "hi";
    // From here on no phrase can be found. The request still gets 200 and one addNewText with an
    // empty text, not an error and not silence.
    QTest::newRow("empty body") << QByteArray() << "";
    QTest::newRow("form, not JSON") << QByteArray("chat=hi") << "";
    QTest::newRow("cut short") << QByteArray(R"({"chat":{"phrase":"hi")") << "";
    QTest::newRow("no chat") << QByteArray(R"({"phrase":"hi"})") << "";
    QTest::newRow("chat not an object") << QByteArray(R"({"chat":"hi"})") << "";
    QTest::newRow("phrase not a string") << QByteArray(R"({"chat":{"phrase":5}})") << "";
    // The right object inside an array does not count; the document itself must be an object.
    QTest::newRow("array document") << QByteArray(R"([{"chat":{"phrase":"hi"}}])") << "";
    // Qt's parser would leak the first "chat" object.
    QTest::newRow("chat twice") << QByteArray(R"({"chat":{"phrase":"a"},"chat":{"phrase":"b"}})")
                                << "";
}

void TestHttpApiServer::textEmitsPhrase()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, phrase);

    const Reply reply = request("POST", "/text", body);
    QCOMPARE(reply.status, 200);
    // The status line carries no reason phrase with a 200; destructionIsPrompt() compares the same
    // thing in raw bytes.
    QCOMPARE(reply.reason, QByteArray());
    QCOMPARE(reply.body, QByteArray());
    settle();
    // The whole list is compared, so a second signal for the same request would fail too.
    QCOMPARE(emitted, QStringList{"addNewText(" + phrase + ")"});
}

// The path alone chooses the action. Bodies are read with GET and OPTIONS as well, where many
// servers ignore them, and an unneeded body does no harm.
void TestHttpApiServer::anyMethodWorks_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("signal");

    QTest::newRow("GET /clear_texts")
        << QByteArray("GET") << "/clear_texts" << QByteArray() << "clearTexts()";
    QTest::newRow("HEAD /remove_last")
        << QByteArray("HEAD") << "/remove_last" << QByteArray() << "removeLastPhrase()";
    QTest::newRow("DELETE /saveVoltage")
        << QByteArray("DELETE") << "/saveVoltage" << QByteArray() << "saveVoltage()";
    QTest::newRow("TRACE /clear_texts")
        << QByteArray("TRACE") << "/clear_texts" << QByteArray() << "clearTexts()";
    QTest::newRow("POST /remove_last, body ignored")
        << QByteArray("POST") << "/remove_last" << QByteArray("a=1") << "removeLastPhrase()";
    QTest::newRow("GET /text") << QByteArray("GET") << "/text"
                               << QByteArray(R"({"chat":{"phrase":"g"}})") << "addNewText(g)";
    QTest::newRow("PUT /text") << QByteArray("PUT") << "/text"
                               << QByteArray(R"({"chat":{"phrase":"p"}})") << "addNewText(p)";
    QTest::newRow("PATCH /microphone")
        << QByteArray("PATCH") << "/microphone" << QByteArray("usingMicrophoneArray=1")
        << "activeMicrophoneChanged(true)";
    QTest::newRow("OPTIONS /fonts")
        << QByteArray("OPTIONS") << "/fonts" << QByteArray("newScale=2") << "fontsScaleChanged(2)";
}

void TestHttpApiServer::anyMethodWorks()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, signal);

    const Reply reply = request(method, path, body);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.reason, QByteArray());
    QCOMPARE(reply.body, QByteArray());
    settle();
    QCOMPARE(emitted, QStringList{signal});
}

// Each row gives the value the node holds before the request, or none, and what must follow. A
// signal is expected when the node had no value yet or the new one differs from it.
void TestHttpApiServer::oneValueRequest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QByteArray>("complaint");

    // An invalid QVariant stands for a value never set, which is not the same as false or 0.
    const QVariant unset;
    const auto microphone = [](const char* name, const QVariant& stored, const char* body,
                               QStringList expected) {
        QTest::addRow("microphone: %s", name)
            << "/microphone" << stored << QByteArray(body) << 200 << expected << QByteArray();
    };
    const QStringList toArray{"activeMicrophoneChanged(true)"};
    const QStringList toExternal{"activeMicrophoneChanged(false)"};
    microphone("unset, 1", unset, "usingMicrophoneArray=1", toArray);
    // No value is held yet, so even a 0 is news and has to be reported, unlike in the next row.
    microphone("unset, 0", unset, "usingMicrophoneArray=0", toExternal);
    microphone("false, 0", false, "usingMicrophoneArray=0", {});
    microphone("true, true", true, "usingMicrophoneArray=true", {});
    // A value counts as false when it starts with 0 and as true otherwise, so an empty one is true
    // and "0ff" is false.
    microphone("false, empty value is true", false, "usingMicrophoneArray=", toArray);
    microphone("true, starts with 0", true, "usingMicrophoneArray=0ff", toExternal);
    // %30 is the character 0: values are decoded before they are judged.
    microphone("true, among other keys", true, "a=1&usingMicrophoneArray=%30&b=2", toExternal);

    // A null `emittedScale` means that no signal may come.
    const auto fonts = [](const char* name, const QVariant& stored, const char* value,
                          const char* emittedScale) {
        QTest::addRow("fonts: %s", name)
            << "/fonts" << stored << QByteArray("newScale=") + value << 200
            << (emittedScale ? QStringList{QString("fontsScaleChanged(%1)").arg(emittedScale)}
                             : QStringList())
            << QByteArray();
    };
    fonts("unset", unset, "1.5", "1.5");
    fonts("same value", 1.5, "1.5", nullptr);
    // Text without a number is read as 0 and is not refused. That is why the next row, with 0
    // already stored, stays silent.
    fonts("not a number", unset, "abc", "0");
    fonts("not a number, stored 0", 0.0, "abc", nullptr);
    // This is 1 plus one epsilon, the next double after 1, and still counts as the same scale. The
    // row below adds two epsilons and is reported.
    fonts("within epsilon", 1.0, "1.0000000000000002", nullptr);
    fonts("beyond epsilon", 1.0, "1.0000000000000004", "1.0000000000000004");
    // Decoded, this is a space, a tab and 2.25px. Leading white space is skipped and reading stops
    // at the first character that cannot belong to the number.
    fonts("leading white space, trailing text", unset, "%20%092.25px", "2.25");
    // The plus is escaped because a bare one stands for a space in form data.
    fonts("plus sign", unset, "%2B1.25", "1.25");
    fonts("negative with exponent", unset, "-0.5e1x", "-5");
    // The second sign leaves no number at all, hence 0. With 1 stored beforehand, that 0 has to be
    // reported.
    fonts("two signs", 1.0, "%2B-5", "0");
    // The e has no digits after it and so is not part of the number, which leaves 2.
    fonts("exponent without digits", unset, "2e", "2");
    fonts("no leading digit", unset, ".5", "0.5");
    fonts("decimal comma", unset, "1,5", "1");
    // An overflow gives 0, not infinity, which would otherwise travel on as a scale.
    fonts("beyond double", 1.0, "1e999", "0");
    // strtod() would accept this and the next two texts, the last as 16. Here they must give 0, so
    // replacing the number parsing with a plain strtod() call breaks these rows.
    fonts("infinity", 1.0, "inf", "0");
    fonts("NaN", 1.0, "nan", "0");
    fonts("hexadecimal", 1.0, "0x10", "0");

    // Refused requests get 400, emit nothing and leave exactly one complaint on standard error.
    const auto rejected = [](const char* name, const QString& path, const char* body,
                             const char* complaint) {
        QTest::addRow("%s", name) << path << QVariant() << QByteArray(body) << 400 << QStringList()
                                  << QByteArray(complaint);
    };
    // The complaints are compared byte for byte: this one has a colon after "URL", the one for a
    // missing key of /fonts has none.
    const char* missingMicrophone = "Required parameter was not found for URL: /microphone\n";
    const char* malformedMicrophone = "Malformed payload for URL: /microphone\n";
    rejected("microphone: missing key", "/microphone", "usingMicrophone=1", missingMicrophone);
    rejected("microphone: empty body", "/microphone", "", missingMicrophone);
    // The key stands in the address, where it is not looked for. The complaint names the path
    // without the query.
    rejected("microphone: query string is not read", "/microphone?usingMicrophoneArray=1", "",
             missingMicrophone);
    // A pair without an equals sign makes the whole payload malformed, which is reported
    // differently from a missing key.
    rejected("microphone: key without value", "/microphone", "usingMicrophoneArray",
             malformedMicrophone);
    rejected("microphone: value without key", "/microphone", "=1", malformedMicrophone);
    rejected("fonts: missing key", "/fonts", "scale=1",
             "Required parameter was not found for URL /fonts\n");
    rejected("fonts: malformed", "/fonts", "newScale", "Malformed payload for URL: /fonts\n");
}

void TestHttpApiServer::oneValueRequest()
{
    QFETCH(QString, path);
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QStringList, expected);
    QFETCH(QByteArray, complaint);

    // The type of the stored value picks the setter: a bool is for the microphone, a number for
    // the scale, and an invalid value calls neither. The setters emit nothing themselves, or the
    // rows that expect silence would fail.
    if (stored.type() == QVariant::Bool)
        server->setActiveMicrophone(stored.toBool());
    else if (stored.isValid())
        server->setFontsScale(stored.toDouble());
    const Reply reply = request("POST", path, body);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.reason, QByteArray(status == 200 ? "" : "Bad Request"));
    // Nothing is waited for here, so this relies on the complaint being written before the answer
    // is sent.
    QCOMPARE(standardError->text().toUtf8(), complaint);
    settle();
    QCOMPARE(emitted, expected);
}

// The first request meets a node without settings, which takes over those sent and emits a signal
// for each. Later requests cannot change them: the node answers with its own values, and its
// setters decide from then on.
void TestHttpApiServer::settingsAdoptsUnknownValuesThenAnswersNodeValues()
{
    // This makes the connection state known, so the 1 in the request is not adopted and no signal
    // comes for it.
    server->setHalvexConnected(false);

    const Reply first = request("POST", "/settings", ALL_SETTINGS);
    QCOMPARE(first.status, 200);
    QCOMPARE(first.reason, QByteArray());
    QCOMPARE(first.contentType, QByteArray("text/json ; charset=UTF-8"));
    const QJsonDocument document = QJsonDocument::fromJson(first.body);
    // Parsed and written again, the body must come out the same, which pins the indented layout to
    // the byte.
    QCOMPARE(first.body, document.toJson(QJsonDocument::Indented));
    // The seven settings just adopted are missing from this answer, as the client has them
    // already. They appear from the second answer on.
    QCOMPARE(document.object(), (QJsonObject{{"bluetoothConnected", false},
                                             {"userTexts", QJsonArray()},
                                             {"currentBrailleInput", ""},
                                             {"clearScreen", false}}));
    settle();
    // Seven signals for eight pairs, in the order of ALL_SETTINGS with bluetoothConnected left
    // out.
    QCOMPARE(
        emitted,
        (QStringList{"currentPushToRecognizeReceived(false)", "activeMicrophoneChanged(true)",
                     "fontsScaleChanged(1.25)", "currentUseDemoModeReceived(true)",
                     "currentSaveSoundReceived(false)", "currentEnableOnlineChatReceived(true)",
                     "currentEnableOnlineChatCommentsReceived(false)"}));
    emitted.clear();

    const QJsonObject adopted{{"pushToRecognize", false},  {"usingMicrophoneArray", true},
                              {"fontsScale", 1.25},        {"bluetoothConnected", false},
                              {"useDemoMode", true},       {"saveSound", false},
                              {"enableOnlineChat", true},  {"enableOnlineChatComments", false},
                              {"userTexts", QJsonArray()}, {"currentBrailleInput", ""},
                              {"clearScreen", false}};
    // Differs from the adopted values in each setting, so one that followed the client would show
    // in the answer.
    const QByteArray opposite = "pushToRecognize=1&usingMicrophoneArray=0&fontsScale=3"
                                "&bluetoothConnected=1&useDemoMode=0&saveSound=1"
                                "&enableOnlineChat=0&enableOnlineChatComments=1";
    QCOMPARE(settings(opposite), adopted);

    server->setPushToRecognize(true);
    server->setFontsScale(0.75);
    server->setHalvexConnected(true);
    QJsonObject chosenByCentral = adopted;
    chosenByCentral["pushToRecognize"] = true;
    chosenByCentral["fontsScale"] = 0.75;
    chosenByCentral["bluetoothConnected"] = true;
    QCOMPARE(settings(ALL_SETTINGS), chosenByCentral);
    settle();
    // Neither the contradicting request nor the changes made by the setters may come back as
    // signals.
    QCOMPARE(emitted, QStringList());
}

// User texts and the wish to clear the screen are handed over once and then forgotten. The braille
// input is a state and is repeated in each answer until it is set anew.
void TestHttpApiServer::settingsHandsOverPendingStateOnce()
{
    server->addNewUserText("первая");
    server->addNewUserText("second");
    server->setCurrentBrailleInputText("typing ⠃");
    server->clearScreen();

    QJsonObject reply = settings();
    QCOMPARE(reply["userTexts"], QJsonValue(QJsonArray{"первая", "second"}));
    QCOMPARE(reply["currentBrailleInput"], QJsonValue("typing ⠃"));
    QCOMPARE(reply["clearScreen"], QJsonValue(true));

    // The two texts collected before must not return along with this one.
    server->addNewUserText("third");
    reply = settings();
    QCOMPARE(reply["userTexts"], QJsonValue(QJsonArray{"third"}));
    QCOMPARE(reply["currentBrailleInput"], QJsonValue("typing ⠃"));
    QCOMPARE(reply["clearScreen"], QJsonValue(false));

    server->setCurrentBrailleInputText("");
    reply = settings();
    QCOMPARE(reply["userTexts"], QJsonValue(QJsonArray()));
    QCOMPARE(reply["currentBrailleInput"], QJsonValue(""));
}

void TestHttpApiServer::settingsFindsKeys_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("adopted");

    QByteArray otherCase = ALL_SETTINGS;
    // ALL_SETTINGS holds this name once, so nothing but its case changes.
    otherCase.replace("pushToRecognize=0", "PushToRECOGNIZE=0");
    QByteArray longerName = ALL_SETTINGS;
    longerName.replace("pushToRecognize=", "pushToRecognizeX=");
    QTest::newRow("names ignore case")
        << otherCase << 200 << "currentPushToRecognizeReceived(false)";
    // The added pair says 1 and the later one 0, so the true in the signal can come only from the
    // first.
    QTest::newRow("first of a repeated name wins")
        << "pushToRecognize=1&" + ALL_SETTINGS << 200 << "currentPushToRecognizeReceived(true)";
    QTest::newRow("first wins whatever its case")
        << "PUSHTORECOGNIZE=1&" + ALL_SETTINGS << 200 << "currentPushToRecognizeReceived(true)";
    // With the longer name in its place pushToRecognize itself is missing, hence 400 and no
    // signal.
    QTest::newRow("a longer name is another key") << longerName << 400 << QString();
}

void TestHttpApiServer::settingsFindsKeys()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, adopted);

    QCOMPARE(request("POST", "/settings", body).status, status);
    settle();
    // pushToRecognize is reported before the other settings, so the first entry is the one to look
    // at. value(0) gives an empty string on an empty list, which matches the refused row.
    QCOMPARE(emitted.value(0), adopted);
}

void TestHttpApiServer::settingsRejectsIncompleteBody_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("complaint");

    const QByteArray notAll = "Not all parameters provided for URL: /settings\n";
    // Makes eight rows, each leaving out one pair and named after its key, to show that none of
    // the keys is optional.
    for (const QByteArray& pair : ALL_SETTINGS.split('&')) {
        QList<QByteArray> others = ALL_SETTINGS.split('&');
        others.removeOne(pair);
        QTest::addRow("without %s", pair.left(pair.indexOf('=')).constData())
            << "/settings" << others.join('&') << notAll;
    }
    QTest::newRow("empty body") << "/settings" << QByteArray() << notAll;
    QTest::newRow("query string is not read")
        << "/settings?" + QString(ALL_SETTINGS) << QByteArray() << notAll;
    // All eight settings are there, yet one bare key at the end spoils the payload.
    QTest::newRow("malformed") << "/settings" << ALL_SETTINGS + "&saveSound"
                               << QByteArray("Malformed payload for URL: /settings\n");
}

// A refused request must leave the node as it was: no setting adopted, and nothing pending lost.
void TestHttpApiServer::settingsRejectsIncompleteBody()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, complaint);

    // Pending state is set up first, so that a server which handed it over before checking the
    // body would lose it here.
    server->addNewUserText("kept");
    server->clearScreen();
    const Reply reply = request("POST", path, body);
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.reason, QByteArray("Bad Request"));
    QCOMPARE(standardError->text().toUtf8(), complaint);
    settle();
    QCOMPARE(emitted, QStringList());

    // The next complete request still gets both, so the refused one did not use them up.
    const QJsonObject next = settings();
    QCOMPARE(next["userTexts"], QJsonValue(QJsonArray{"kept"}));
    QCOMPARE(next["clearScreen"], QJsonValue(true));
}

void TestHttpApiServer::unknownPathGets404_data()
{
    QTest::addColumn<QString>("path");
    // Paths are matched whole and by case: a slash at the end, a capital letter or a longer name
    // makes another path.
    for (const char* path : {"/status", "/", "/settings/", "/Settings", "/text/more", "/fontsx"})
        QTest::newRow(path) << QString(path);
}

void TestHttpApiServer::unknownPathGets404()
{
    QFETCH(QString, path);
    // The body would satisfy /settings, so the path is the one reason left for refusing.
    QCOMPARE(request("POST", path, ALL_SETTINGS).status, 404);
    settle();
    QCOMPARE(emitted, QStringList());
}

void TestHttpApiServer::noteEmittingThread()
{
    // Runs on the server's thread, so it touches nothing but the atomic.
    emittingThread = QThread::currentThread();
}

// Shows both ends of one signal: it is emitted on a thread other than this object's and yet
// recorded on this object's own.
void TestHttpApiServer::signalsLeaveServerThreadQueued()
{
    emittingThread = nullptr;
    // Connected by name, so that the connection is made and read inside Qt
    // alone: a functor connected on this thread and called on the server's
    // would be handed over through Qt's own atomics, which ThreadSanitizer
    // cannot see in Debian's Qt.
    connect(server.get(), SIGNAL(clearTexts()), this, SLOT(noteEmittingThread()),
            Qt::DirectConnection);

    QCOMPARE(request("GET", "/clear_texts").status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(emitted, QStringList{"clearTexts()"}, WAIT_MS);
    QVERIFY(emittingThread != nullptr);
    QVERIFY(emittingThread != thread());
    QCOMPARE(deliveredOffMainThread, 0);
}

void TestHttpApiServer::listensOnLoopbackAddressOnly()
{
    QTcpSocket other;
    other.connectToHost(QHostAddress("127.0.0.2"), static_cast<quint16>(server->listeningPort()));
    QVERIFY(!other.waitForConnected(WAIT_MS));
    QCOMPARE(other.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestHttpApiServer::unusablePortLeavesProgramRunning_data()
{
    QTest::addColumn<bool>("taken");
    QTest::addColumn<uint>("offset");
    QTest::newRow("port in use") << true << 0u;
    // Cut to 16 bits, 65536 would become 0 and bind some free port, so the number has to be
    // checked before it is narrowed.
    QTest::newRow("port beyond 65535") << false << 65536u;
}

void TestHttpApiServer::unusablePortLeavesProgramRunning()
{
    QFETCH(bool, taken);
    QFETCH(uint, offset);

    QTcpServer occupant;
    if (taken)
        QVERIFY(occupant.listen(QHostAddress::LocalHost));
    // An occupant that does not listen has port 0, so the sum is either the taken port or 65536.
    VHttpApiServer unusable(occupant.serverPort() + offset);
    QCOMPARE(unusable.listeningPort(), 0u);
    // The program goes on calling the setters without knowing that nobody listens; they have to
    // work all the same.
    unusable.setHalvexConnected(true);
    unusable.addNewUserText("nobody collects this");
    unusable.clearScreen();
}

void TestHttpApiServer::destructionIsPrompt_data()
{
    QTest::addColumn<bool>("served");
    QTest::addColumn<bool>("idleConnection");
    QTest::newRow("right after construction") << false << false;
    QTest::newRow("after serving a request") << true << false;
    QTest::newRow("with an idle connection open") << true << true;
}

// Breaking the loop must not wait for the next request. The bound only tells a
// prompt stop from one that waits for outside activity or a poll timeout, so a
// loaded machine cannot break it; the measured figure is printed.
void TestHttpApiServer::destructionIsPrompt()
{
    QFETCH(bool, served);
    QFETCH(bool, idleConnection);

    qint64 slowestUs = 0;
    // Repeated because a stop that collides with the start of the loop or with its wait may go
    // wrong only now and then.
    for (int round = 0; round < 20; ++round) {
        auto stopping = std::make_unique<VHttpApiServer>(0);
        const quint16 port = static_cast<quint16>(stopping->listeningPort());
        QVERIFY(port != 0);
        QTcpSocket client;
        if (served) {
            client.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(client.waitForConnected(WAIT_MS));
            // HTTP/1.1 keeps the connection open after the answer, which is what leaves an idle
            // one behind for the last row.
            client.write("GET /clear_texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QVERIFY(client.waitForReadyRead(WAIT_MS));
            QVERIFY(client.readAll().startsWith("HTTP/1.1 200 \r\n"));
            if (!idleConnection)
                client.abort();
        }
        // Started after the client's part, so that it measures the destructor alone.
        QElapsedTimer timer;
        timer.start();
        stopping.reset();
        slowestUs = std::max(slowestUs, timer.nsecsElapsed() / 1000);
    }
    qInfo("slowest of 20 destructions: %lld us", slowestUs);
    // The bound is 5 seconds, in microseconds.
    QVERIFY2(slowestUs < 5000000, qPrintable(QString("took %1 us").arg(slowestUs)));
}

namespace
{
VHttpApiServer::Limits quickLimits()
{
    // The defaults are too long to wait for in a test; limits not named here keep them.
    VHttpApiServer::Limits limits;
    limits.connectionTimeout = std::chrono::milliseconds(300);
    limits.bindRetryInterval = std::chrono::milliseconds(100);
    return limits;
}

std::unique_ptr<QTcpSocket> connectTo(const VHttpApiServer& server)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, quint16(server.listeningPort()));
    // Only warns, since a function with a result cannot use QVERIFY. The socket comes back
    // unconnected and the caller's next check fails.
    if (!socket->waitForConnected(WAIT_MS))
        qWarning("cannot connect");
    return socket;
}

// Waits until the server closed the connection and returns what it sent.
QByteArray readUntilClosed(QTcpSocket& socket)
{
    QByteArray received;
    QDeadlineTimer deadline(WAIT_MS);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        // Waits in slices of 100 ms so that state and deadline are looked at again. A slice
        // without data is normal, hence the unused result.
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    // Takes the bytes that came together with the close, after the last read in the loop.
    return received + socket.readAll();
}
} // namespace

void TestHttpApiServer::quietConnectionsAreClosed_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("idle, nothing sent") << QByteArray();
    QTest::newRow("idle after a request")
        << QByteArray("GET /clear_texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Stops within a header line, so the server never sees a complete request.
    QTest::newRow("headers cut off") << QByteArray("POST /settings HTTP/1.1\r\nHost: 12");
    // Announces 100 bytes and sends 8, so the server is left waiting for the rest.
    QTest::newRow("body cut off") << QByteArray(
        "POST /text HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"chat\":");
}

void TestHttpApiServer::quietConnectionsAreClosed()
{
    QFETCH(QByteArray, sent);
    // The connections made by watch() belonged to the replaced server. Signals of this one do not
    // reach `emitted`, so settle() would wait in vain.
    server = std::make_unique<VHttpApiServer>(0, quickLimits());
    const auto quiet = connectTo(*server);
    quiet->write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 1, WAIT_MS);
    const QByteArray received = readUntilClosed(*quiet);
    QCOMPARE(quiet->state(), QAbstractSocket::UnconnectedState);
    // The row with a complete request gets its answer before the close; the other three must not
    // get a 200.
    QCOMPARE(received.startsWith("HTTP/1.1 200"), sent.startsWith("GET"));
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, WAIT_MS);
    // Closing quiet connections must not stop the server from taking new ones.
    QCOMPARE(request("GET", "/clear_texts").status, 200);
}

void TestHttpApiServer::connectionsBeyondTheCapWait()
{
    VHttpApiServer::Limits limits;
    limits.maximumConnections = 3;
    server = std::make_unique<VHttpApiServer>(0, limits);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < limits.maximumConnections; ++i)
        held.push_back(connectTo(*server));
    // The server counts connections on its own thread, so this waits until the three places are
    // taken; otherwise the next client might get one of them.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), limits.maximumConnections, WAIT_MS);

    // The kernel completes the connection, but the server leaves it in the
    // backlog: its request is not read while the held connections are served.
    const auto waiting = connectTo(*server);
    waiting->write("GET /clear_texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(waiting->waitForBytesWritten(WAIT_MS));
    for (const auto& connection : held) {
        connection->write("GET /saveVoltage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(connection->waitForReadyRead(WAIT_MS));
        QVERIFY(connection->readAll().startsWith("HTTP/1.1 200"));
    }
    // The count is still 3, so the waiting client was not taken in while the others were served.
    QCOMPARE(server->openConnections(), limits.maximumConnections);
    QCOMPARE(waiting->bytesAvailable(), 0);

    // Frees one place. The server then takes the waiting connection and answers the request that
    // was sent long before.
    held.front()->close();
    QVERIFY(waiting->waitForReadyRead(WAIT_MS));
    QVERIFY(waiting->readAll().startsWith("HTTP/1.1 200"));
    // The place has gone to the client that waited, so the count is at the limit again.
    QCOMPARE(server->openConnections(), limits.maximumConnections);
}

void TestHttpApiServer::oversizedRequestsAreRefusedEarly_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("announced body one byte too long")
        << "POST /text HTTP/1.1\r\nContent-Length: " +
               QByteArray::number(quint64(VHttpApiServer::MAX_BODY_SIZE + 1)) + "\r\n\r\n"
        << QByteArray("413");
    QTest::newRow("announced body of 300 MB")
        << QByteArray("POST /settings HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n")
        << QByteArray("413");
    // Chunk sizes are written in hexadecimal, hence base 16. No total length is announced, so the
    // limit must also hold for a single chunk's size.
    QTest::newRow("chunk beyond the body limit")
        << "POST /text HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
               QByteArray::number(quint64(VHttpApiServer::MAX_BODY_SIZE + 1), 16) + "\r\n"
        << QByteArray("413");
    // The padding alone is as long as the limit; the request line and the header name take the
    // block over it.
    QTest::newRow("one header beyond the header limit")
        << "GET /settings HTTP/1.1\r\nX-Padding: " +
               QByteArray(int(VHttpApiServer::MAX_HEADERS_SIZE), 'a') + "\r\n\r\n"
        << QByteArray("400");
    // 3000 lines of 8 bytes make 24000 bytes without the empty line that would end the headers.
    // The limit must act on what has come so far.
    QTest::newRow("header block never ending")
        << "GET /settings HTTP/1.1\r\n" + QByteArray("X-A: b\r\n").repeated(3000)
        << QByteArray("400");
}

// Refused before the rest of the body is sent: the reply comes while the
// client still owes the bytes it announced.
void TestHttpApiServer::oversizedRequestsAreRefusedEarly()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, status);
    const auto client = connectTo(*server);
    client->write(head);
    // Returns when the server closes, so this also shows that a refused connection is not kept
    // open for the remaining bytes.
    const QByteArray received = readUntilClosed(*client);
    QVERIFY2(received.startsWith("HTTP/1.1 " + status), received.left(80).constData());
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, WAIT_MS);
    settle();
    QCOMPARE(emitted, QStringList());
}

void TestHttpApiServer::failedBindIsRetried()
{
    auto occupant = std::make_unique<QTcpServer>();
    QVERIFY(occupant->listen(QHostAddress::LocalHost));
    const quint16 port = occupant->serverPort();
    StreamCapture standardError(std::cerr);
    server = std::make_unique<VHttpApiServer>(port, quickLimits());
    // Read straight after construction, as is the message below, so the first attempt to bind has
    // to be made before the constructor returns.
    QCOMPARE(server->listeningPort(), 0u);
    // The 0.1 s is the 100 ms retry interval from quickLimits().
    QVERIFY2(standardError.text().startsWith(QString("Failed to listen for HTTP requests on "
                                                     "127.0.0.1:%1 (Address already in use); "
                                                     "trying again every 0.1 s\n")
                                                 .arg(port)),
             qPrintable(standardError.text()));
    // Frees the port; nothing tells the server, which has to find out at one of its next attempts.
    occupant.reset();
    QTRY_COMPARE_WITH_TIMEOUT(server->listeningPort(), uint(port), WAIT_MS);
    QCOMPARE(request("GET", "/clear_texts").status, 200);
    QVERIFY(standardError.text().endsWith(
        QString("Listening for HTTP requests on 127.0.0.1:%1\n").arg(port)));
}

void TestHttpApiServer::noPortServesNothing()
{
    StreamCapture standardError(std::cerr);
    // No port at all differs from port 0, which would bind a free one.
    VHttpApiServer none(std::nullopt);
    QCOMPARE(none.listeningPort(), 0u);
    QCOMPARE(standardError.text(),
             QString("No port for the HTTP API in the configuration: it is not served\n"));
    none.addNewUserText("nobody collects this");
}

void TestHttpApiServer::userTextsAreBounded()
{
    // The server's thread writes the second line, into the capture that
    // outlives it.
    const int sent = VHttpApiServer::MAX_USER_TEXTS + 5;
    // Sends the numbers from 0 to the maximum plus 4, five more than are kept, so 0 to 4 have to
    // go.
    for (int i = 0; i < sent; ++i)
        server->addNewUserText(QString::number(i));
    // Five texts are dropped by now but the complaint comes once, so a client that stays away does
    // not fill the log.
    QCOMPARE(standardError->text().count("does not collect its texts"), 1);
    QJsonArray expected;
    // Starts at 5: the oldest texts are the ones dropped, and the order of the rest is kept.
    for (int i = sent - VHttpApiServer::MAX_USER_TEXTS; i < sent; ++i)
        expected.append(QString::number(i));
    QCOMPARE(settings()["userTexts"], QJsonValue(expected));
    QVERIFY(standardError->text().endsWith(
        "5 texts for the recognition application were dropped before it collected them\n"));

    // Long texts: the newest is kept whatever its length, older ones give way.
    const QString half(VHttpApiServer::MAX_USER_TEXTS_LENGTH / 2, 'a');
    // One character over the limit all by itself.
    const QString whole(VHttpApiServer::MAX_USER_TEXTS_LENGTH + 1, 'b');
    server->addNewUserText(half);
    server->addNewUserText(half);
    // Two halves do not exceed the limit, so both are kept. The request also empties the queue for
    // what follows.
    QCOMPARE(settings()["userTexts"].toArray().size(), 2);
    server->addNewUserText(half);
    // Drives out the half that was waiting, yet stays although it is too long, so the newest text
    // is never lost.
    server->addNewUserText(whole);
    QCOMPARE(settings()["userTexts"], QJsonValue(QJsonArray{whole}));
}

QTEST_GUILESS_MAIN(TestHttpApiServer)
#include "tst_http_api_server.moc"
