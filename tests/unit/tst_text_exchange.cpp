/*
 * Exercises both directions of the text exchange between a VHalvexPeripheral and a test central.
 * Outgoing phrases pass through sendText, are cut into chunks of 20 bytes with a zero byte after
 * the last, and move on by one chunk for each acknowledgement or timeout, while later phrases wait
 * in a bounded queue. Incoming writes are joined up to a zero byte, reported as one text and
 * acknowledged one by one. TextBench supplies a connected and subscribed central; two tests start
 * from the bare PeripheralBench to take those steps themselves.
 */
#include "message_log.h"
#include "test_peripheral.h"

using P = VHalvexPeripheral;

namespace
{
// A connected central that listens to the text stream and to the
// acknowledgements of what it writes.
struct TextBench : PeripheralBench {
    TextBench()
    {
        connectHalvex();
        central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID);
        central.subscribe(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID);
        // What connecting and subscribing sent is thrown away, so a test counts only what it
        // causes itself.
        central.clearNotifications();
    }
    QList<QByteArray> acknowledgements() const
    {
        return central.notificationsOf(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID);
    }
    // Acknowledges every chunk until the node is idle; the phrases that
    // reached the central since the last call, in order.
    QStringList drainTexts()
    {
        while (peripheral.isSendingText())
            acknowledgeText();
        QByteArray stream;
        for (const QByteArray& chunk : textChunks())
            stream += chunk;
        central.clearNotifications();
        QStringList texts;
        for (const QByteArray& text : stream.split('\0'))
            texts.append(QString::fromUtf8(text));
        // Each phrase ends in a zero byte, so the split leaves an empty piece after the last one:
        // "a\0b\0" gives "a", "b" and "". With no chunks at all the single empty piece goes and
        // the list is empty. An empty phrase between others is kept.
        texts.removeLast();
        return texts;
    }
};

// A phrase of `size` bytes that tells which one it is.
QString numberedPhrase(int number, int size)
{
    const QString head = QString::number(number) + ':';
    // Number 27 with size 10 gives "27:" and seven times 'b'. The letter repeats every 26 phrases,
    // so the number in front is what tells them apart. The text is ASCII, so characters and bytes
    // count the same; left() cuts the number itself when size is smaller than the head.
    return (head + QString(qMax(0, size - head.size()), QChar('a' + number % 26))).left(size);
}

int linesContaining(const MessageLog& log, const QString& text)
{
    int count = 0;
    for (const QString& message : log.messages)
        count += message.contains(text);
    return count;
}
} // namespace

class TestTextExchange : public QObject
{
    Q_OBJECT
private slots:
    void chunking_data();
    void chunking();
    void firstChunkGoesOutAtOnce();
    void phrasesBackToBack();
    void lostAcknowledgementMovesOnAfterTimeout();
    void acknowledgementWhileIdle();
    void nothingSentWithoutCentral();
    void disconnectEndsCutOffPhrase();
    void queueBounds_data();
    void queueBounds();
    void phrasesWaitForTextSubscription();
    void unsubscribingEndsThePhraseBeingSent();

    void receiving_data();
    void receiving();
    void receivedTextBound_data();
    void receivedTextBound();
    void disconnectEndsPartialText_data();
    void disconnectEndsPartialText();
};

void TestTextExchange::chunking_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray a19(19, 'a');
    const QByteArray b20(20, 'b');
    const QByteArray c21(21, 'c');
    const QByteArray d45 = QByteArray(45, 'd');
    QTest::newRow("0 bytes") << QString() << QList<QByteArray>{hex("00")};
    QTest::newRow("1 byte") << "H" << QList<QByteArray>{hex("4800")};
    // Nineteen bytes and the terminator fill a chunk of 20; with 20 bytes the terminator needs a
    // chunk of its own.
    QTest::newRow("19 bytes") << QString(a19) << QList<QByteArray>{a19 + '\0'};
    QTest::newRow("20 bytes") << QString(b20) << QList<QByteArray>{b20, hex("00")};
    QTest::newRow("21 bytes") << QString(c21)
                              << QList<QByteArray>{c21.left(20), QByteArray("c") + '\0'};
    QTest::newRow("45 bytes") << QString(d45)
                              << QList<QByteArray>{d45.left(20), d45.mid(20, 20),
                                                   QByteArray(5, 'd') + '\0'};
    // The running numbers make a lost or swapped chunk visible. 70007 bytes are 3500 chunks of 20
    // and a rest of 7, which leaves room for the terminator in the last chunk; a length that is a
    // multiple of 20 would need one more chunk here.
    QByteArray digits;
    for (int i = 0; digits.size() < 70007; ++i)
        digits += QByteArray::number(i) + ' ';
    digits.truncate(70007);
    QList<QByteArray> digitChunks;
    for (int at = 0; at < digits.size(); at += 20)
        digitChunks.append(digits.mid(at, 20));
    digitChunks.last().append('\0');
    QTest::newRow("70007 bytes") << QString(digits) << digitChunks;
    // Cyrillic letters take two bytes; the nineteen ASCII bytes put the
    // boundary inside the first one.
    const QString split = QString(a19) + QString::fromUtf8("жи");
    // The letters are d0 b6 and d0 b8. The first chunk is full after d0, so the second starts with
    // b6: the cut is made by bytes, and a single chunk need not be valid UTF-8.
    QTest::newRow("boundary inside a character")
        << split << QList<QByteArray>{a19 + "\xd0", QByteArray("\xb6\xd0\xb8") + '\0'};
}

void TestTextExchange::chunking()
{
    QFETCH(QString, text);
    QFETCH(QList<QByteArray>, expected);
    TextBench bench;
    bench.peripheral.sendText(text);
    // The first chunk goes out without an acknowledgement and the last one needs its own, so n
    // chunks take n acknowledgements until the node is idle. The loop gives n + 1; the extra one
    // must send nothing.
    for (int i = 1; i < expected.size() + 2; ++i)
        bench.acknowledgeText();
    QCOMPARE(bench.textChunks(), expected);
    QByteArray joined;
    for (const QByteArray& chunk : expected)
        joined += chunk;
    // Checks the row itself: its chunks, without the terminator, must give the text back.
    QCOMPARE(QString::fromUtf8(joined.chopped(1)), text);
    QVERIFY(!bench.peripheral.isSendingText());
}

void TestTextExchange::firstChunkGoesOutAtOnce()
{
    TextBench bench;
    bench.peripheral.sendText("Hello");
    QCOMPARE(bench.textChunks(), QList<QByteArray>{hex("48656c6c6f00")});
    QVERIFY(bench.peripheral.acknowledgementTimerActive());
    QCOMPARE(bench.peripheral.acknowledgementTimeout(), 1000);
    QVERIFY(bench.peripheral.isSendingText());

    bench.acknowledgeText(QByteArray()); // any value acknowledges
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(!bench.peripheral.acknowledgementTimerActive());
    QCOMPARE(bench.textChunks().size(), 1);
}

void TestTextExchange::phrasesBackToBack()
{
    TextBench bench;
    const QByteArray first(25, 'x');
    bench.peripheral.sendText(QString(first));
    QTest::ignoreMessage(QtDebugMsg, "Not sending new phrase. Waiting for the previous one...");
    bench.peripheral.sendText("second");
    QCOMPARE(bench.textChunks().size(), 1);

    // 25 bytes make two chunks, one of 20 and one of 5 with the terminator. "second" starts only
    // when both are acknowledged, and it opens a new chunk rather than filling up the last one.
    bench.acknowledgeText();
    QCOMPARE(bench.textChunks().size(), 2);
    QCOMPARE(bench.textChunks()[1], QByteArray(5, 'x') + '\0');
    bench.acknowledgeText();
    QCOMPARE(bench.textChunks().size(), 3);
    QCOMPARE(bench.textChunks()[2], QByteArray("second") + '\0');
    bench.acknowledgeText();
    QVERIFY(!bench.peripheral.isSendingText());
    QCOMPARE(bench.textChunks().size(), 3);
}

void TestTextExchange::lostAcknowledgementMovesOnAfterTimeout()
{
    TextBench bench;
    const QByteArray text(30, 'y');
    bench.peripheral.sendText(QString(text));
    bench.peripheral.sendText("next");
    QTest::ignoreMessage(
        QtDebugMsg, "Text received notification was not received. Sending next part by timeout...");
    bench.peripheral.expireAcknowledgementTimer();
    // The unacknowledged chunk is not repeated.
    QCOMPARE(bench.textChunks(), (QList<QByteArray>{text.left(20), QByteArray(10, 'y') + '\0'}));
    QVERIFY(bench.peripheral.acknowledgementTimerActive());
    bench.acknowledgeText();
    QCOMPARE(bench.textChunks().last(), QByteArray("next") + '\0');
}

void TestTextExchange::acknowledgementWhileIdle()
{
    TextBench bench;
    bench.acknowledgeText();
    bench.acknowledgeText(QByteArray(1000, '\x01'));
    QVERIFY(bench.textChunks().isEmpty());
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(!bench.peripheral.acknowledgementTimerActive());
    bench.peripheral.sendText("a");
    QCOMPARE(bench.textChunks(), QList<QByteArray>{hex("6100")});
}

void TestTextExchange::nothingSentWithoutCentral()
{
    PeripheralBench bench;
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // connectTo and a text subscription alone do not make the peripheral take phrases: one sent
    // now is dropped, not queued. The telemetry subscription below shows this. In
    // disconnectEndsCutOffPhrase the same three steps lead to a central that gets texts, so a
    // queued phrase would come out here.
    bench.peripheral.sendText("dropped");
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QVERIFY(bench.central.notificationsOf(P::TEXT_STREAM_CHARACTERISTIC_UUID).isEmpty());
}

void TestTextExchange::disconnectEndsCutOffPhrase()
{
    TextBench bench;
    // 41 bytes, so the first chunk, "the central station ", leaves without a terminator and two
    // more are due when the connection ends. "queued" has not been started.
    bench.peripheral.sendText("the central station arrives at platform 3");
    bench.peripheral.sendText("queued");
    bench.disconnectHalvex();
    QVERIFY(!bench.peripheral.acknowledgementTimerActive());
    QVERIFY(!bench.peripheral.isSendingText());
    bench.central.clearNotifications();

    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QVERIFY(bench.textChunks().isEmpty());
    // Nothing of the old connection reaches the new central, whole or torn.
    bench.peripheral.sendText("new");
    QCOMPARE(bench.textChunks(), QList<QByteArray>{QByteArray("new") + '\0'});
    // Acknowledging "new" would bring out "queued" if the disconnect had left it waiting.
    QCOMPARE(bench.drainTexts(), QStringList{"new"});
}

void TestTextExchange::queueBounds_data()
{
    // Each size is one phrase, numbered from 0 in the order sent; delivered lists the numbers that
    // reach the central. The rest must have been dropped, the oldest waiting phrase first.
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<int>>("delivered");

    // The first phrase is the one being sent while the others arrive.
    const auto phrases = [](int count, int size) { return QVector<int>(count, size).toList(); };
    const auto range = [](int from, int to) {
        QList<int> numbers;
        for (int i = from; i < to; ++i)
            numbers.append(i);
        return numbers;
    };
    const int full = P::MAX_QUEUED_TEXTS;
    // Phrase 0 is being sent and takes no place in the queue, so full + 1 phrases fit. One more
    // drops phrase 1, the oldest waiting. With full + 300 phrases there are 299 too many, so 1 to
    // 299 go and 300 is the next one delivered.
    QTest::newRow("as many as the queue holds") << phrases(full + 1, 10) << range(0, full + 1);
    QTest::newRow("one too many") << phrases(full + 2, 10) << QList<int>{0} + range(2, full + 2);
    QTest::newRow("far too many") << phrases(full + 300, 10)
                                  << QList<int>{0} + range(300, full + 300);
    // With its terminator each of the two waiting phrases takes 64 KiB.
    QTest::newRow("bytes: two texts of 64 KiB fit")
        << QList<int>{10, 65535, 65535} << QList<int>{0, 1, 2};
    // With terminators the two take 65537 and 65536 bytes, together 131073, one above the two
    // times 65536 that just fit, so the older one goes.
    QTest::newRow("bytes: one more byte does not")
        << QList<int>{10, 65536, 65535} << QList<int>{0, 2};
    // The 31 oldest, of 11 bytes each, make the 341 bytes of room.
    QTest::newRow("bytes: many short ones make room")
        << QList<int>{10} + phrases(40, 10) + QList<int>{P::MAX_QUEUED_TEXT_BYTES - 100}
        << QList<int>{0} + range(32, 42);
    // Phrase 1 makes way for phrase 2. Only waiting phrases can be dropped, because the central
    // already holds the beginning of phrase 0.
    QTest::newRow("the phrase being sent is never dropped")
        << QList<int>{300000, 10, 300000} << QList<int>{0, 2};
    // Dropping stops at the newest phrase, so a single one above the bound still goes out.
    QTest::newRow("the newest is kept even alone above the bound")
        << QList<int>{10, 300000} << QList<int>{0, 1};
}

void TestTextExchange::queueBounds()
{
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, delivered);
    TextBench bench;
    MessageLog log;
    QStringList sent;
    for (int i = 0; i < sizes.size(); ++i) {
        sent.append(numberedPhrase(i, sizes[i]));
        bench.peripheral.sendText(sent.last());
    }
    QStringList expected;
    for (int i : delivered)
        expected.append(sent[i]);
    QCOMPARE(bench.drainTexts(), expected);
    QCOMPARE(linesContaining(log, "Dropping the oldest one..."), sizes.size() - delivered.size());
}

void TestTextExchange::phrasesWaitForTextSubscription()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    connect(&bench.peripheral, &P::halvexSubscribedForText, &bench.peripheral,
            [&bench] { bench.peripheral.sendText("\\\\control"); });
    bench.peripheral.sendText("the bus to the station is here");
    bench.peripheral.setUpdateStatus(2, "1.0", "1.1", "Update ready", false);
    bench.peripheral.sendText("second");
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(!bench.peripheral.acknowledgementTimerActive());
    QVERIFY(bench.textChunks().isEmpty());

    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // This is not the order of the calls: the phrase from the signal handler comes first, then the
    // update text, though it was set after the first phrase, then the two waiting phrases in their
    // own order.
    QCOMPARE(bench.receiveTexts(), (QStringList{"\\\\control", "Update ready",
                                                "the bus to the station is here", "second"}));
}

void TestTextExchange::unsubscribingEndsThePhraseBeingSent()
{
    TextBench bench;
    bench.peripheral.sendText(QString(QByteArray(30, 'z')));
    bench.peripheral.sendText("queued");
    // false takes the subscription back. Unlike a disconnect, this ends only the phrase being
    // sent; "queued" stays, and "later" is still accepted behind it.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID, false));
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(!bench.peripheral.acknowledgementTimerActive());
    bench.peripheral.sendText("later");
    // Removes the first 20 bytes of the cut-off phrase, which have no terminator and would
    // otherwise be joined to "queued" by drainTexts.
    bench.central.clearNotifications();

    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QCOMPARE(bench.drainTexts(), (QStringList{"queued", "later"}));
}

void TestTextExchange::receiving_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("one chunk") << QList<QByteArray>{hex("48656c6c6f00")} << QStringList{"Hello"};
    QTest::newRow("split") << QList<QByteArray>{hex("48656c"), hex("6c6f00")}
                           << QStringList{"Hello"};
    // The second zero byte belongs to the dropped rest, so this write completes one text and not
    // two.
    QTest::newRow("bytes after the zero are dropped")
        << QList<QByteArray>{hex("4869006a756e6b00")} << QStringList{"Hi"};
    QTest::newRow("split inside a character")
        << QList<QByteArray>{hex("d0"), hex("b6d0b800")} << QStringList{QString::fromUtf8("жи")};
    QTest::newRow("two texts") << QList<QByteArray>{hex("6100"), hex("6200")}
                               << QStringList{"a", "b"};
    QTest::newRow("empty writes complete nothing")
        << QList<QByteArray>{QByteArray(), hex("6f6b"), QByteArray(), hex("00")}
        << QStringList{"ok"};
    QTest::newRow("lone terminator") << QList<QByteArray>{hex("00")} << QStringList{""};
    QTest::newRow("long text") << QList<QByteArray>{QByteArray(600, 'q'),
                                                    QByteArray(400, 'q') + '\0'}
                               << QStringList{QString(1000, 'q')};
}

void TestTextExchange::receiving()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QStringList, texts);
    TextBench bench;
    RequestLog log(&bench.peripheral);
    for (const QByteArray& chunk : writes)
        QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, chunk));
    QStringList expected;
    for (const QString& text : texts)
        expected.append("text " + text);
    QCOMPARE(log.lines, expected);
    QCOMPARE(bench.acknowledgements(), QVector<QByteArray>(writes.size(), hex("01")).toList());
}

void TestTextExchange::receivedTextBound_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("dropped");

    const int bound = P::MAX_RECEIVED_TEXT_BYTES;
    // Two halves make exactly the bound, 65536 bytes; the terminator that follows does not count.
    const QByteArray half(bound / 2, 'h');
    QTest::newRow("exactly the bound")
        << QList<QByteArray>{half, half, hex("00")} << QStringList{QString(half + half)} << 0;
    // The "b" crosses the bound. From there everything is dropped up to the terminator after
    // "end", with one log line, and "next" starts afresh.
    QTest::newRow("one byte more, then a clean text")
        << QList<QByteArray>{half,
                             half,
                             "b",
                             "more",
                             QByteArray("end") + '\0',
                             QByteArray("next") + '\0'}
        << QStringList{"next"} << 1;
    // The terminator sits in the overflowing chunk itself, so dropping must end with that chunk,
    // or "ok" would be lost too.
    QTest::newRow("the chunk that overflows ends the text")
        << QList<QByteArray>{half, half + QByteArray("bb") + '\0', QByteArray("ok") + '\0'}
        << QStringList{"ok"} << 1;
    QTest::newRow("a chunk far too long")
        << QList<QByteArray>{QByteArray(300000, 'x') + '\0', QByteArray("ok") + '\0'}
        << QStringList{"ok"} << 1;
    // The 66th write crosses the bound, at 66000 bytes. The 134 after it and the terminator are
    // dropped without another log line.
    QTest::newRow("many chunks too many")
        << QVector<QByteArray>(200, QByteArray(1000, 'm')).toList() + QList<QByteArray>{hex("00")}
        << QStringList() << 1;
    QTest::newRow("what follows a zero byte does not count")
        << QList<QByteArray>{QByteArray("hi") + '\0' + QByteArray(bound, 'x'),
                             QByteArray(bound, 'y'), hex("00")}
        << QStringList{"hi"} << 0;
}

void TestTextExchange::receivedTextBound()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QStringList, texts);
    QFETCH(int, dropped);
    TextBench bench;
    RequestLog requests(&bench.peripheral);
    MessageLog log;
    for (const QByteArray& chunk : writes)
        QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, chunk));
    QStringList expected;
    for (const QString& text : texts)
        expected.append("text " + text);
    QCOMPARE(requests.lines, expected);
    QCOMPARE(linesContaining(log, "Text from Halvex is longer than 65536 bytes. Dropping it..."),
             dropped);
    QCOMPARE(bench.acknowledgements(), QVector<QByteArray>(writes.size(), hex("01")).toList());
}

void TestTextExchange::disconnectEndsPartialText_data()
{
    QTest::addColumn<bool>("subscribeFirst");
    QTest::newRow("next central subscribes first") << true;
    QTest::newRow("next central writes at once") << false;
}

void TestTextExchange::disconnectEndsPartialText()
{
    QFETCH(bool, subscribeFirst);
    TextBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, "HALF-"));
    bench.disconnectHalvex();
    // With false nothing lies between connecting and writing, so clearing the half text cannot be
    // left to a subscription. If it stayed, the text reported would be "HALF-AGAIN World".
    QVERIFY(subscribeFirst ? bench.connectHalvex() : bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID,
                                QByteArray("AGAIN World") + '\0'));
    QCOMPARE(log.lines, QStringList{"text AGAIN World"});
}

QTEST_GUILESS_MAIN(TestTextExchange)
#include "tst_text_exchange.moc"
