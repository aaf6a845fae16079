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
        central.clearNotifications();
    }
    QList<QByteArray> acknowledgements() const
    {
        return central.notificationsOf(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID);
    }
};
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
    void connectionDropsQueuedPhrases();

    void receiving_data();
    void receiving();
    void unterminatedTextWaitsForNextConnection();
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
    QTest::newRow("19 bytes") << QString(a19) << QList<QByteArray>{a19 + '\0'};
    QTest::newRow("20 bytes") << QString(b20) << QList<QByteArray>{b20, hex("00")};
    QTest::newRow("21 bytes") << QString(c21)
                              << QList<QByteArray>{c21.left(20), QByteArray("c") + '\0'};
    QTest::newRow("45 bytes") << QString(d45)
                              << QList<QByteArray>{d45.left(20), d45.mid(20, 20),
                                                   QByteArray(5, 'd') + '\0'};
    // Cyrillic letters take two bytes; the nineteen ASCII bytes put the
    // boundary inside the first one.
    const QString split = QString(a19) + QString::fromUtf8("жи");
    QTest::newRow("boundary inside a character")
        << split << QList<QByteArray>{a19 + "\xd0", QByteArray("\xb6\xd0\xb8") + '\0'};
}

void TestTextExchange::chunking()
{
    QFETCH(QString, text);
    QFETCH(QList<QByteArray>, expected);
    TextBench bench;
    bench.peripheral.sendText(text);
    for (int i = 1; i < expected.size() + 2; ++i)
        bench.acknowledgeText();
    QCOMPARE(bench.textChunks(), expected);
    QByteArray joined;
    for (const QByteArray& chunk : expected)
        joined += chunk;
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
    bench.peripheral.sendText("dropped");
    QVERIFY(!bench.peripheral.isSendingText());
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QVERIFY(bench.central.notificationsOf(P::TEXT_STREAM_CHARACTERISTIC_UUID).isEmpty());
}

void TestTextExchange::connectionDropsQueuedPhrases()
{
    TextBench bench;
    bench.peripheral.sendText(QString(QByteArray(30, 'z')));
    bench.peripheral.sendText("queued");
    bench.disconnectHalvex();
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    bench.central.clearNotifications();

    // The rest of the cut-off phrase goes first, then the new one; the
    // queued phrase of the old connection never.
    bench.peripheral.sendText("new");
    QCOMPARE(bench.textChunks(), QList<QByteArray>{QByteArray(10, 'z') + '\0'});
    bench.acknowledgeText();
    bench.acknowledgeText();
    QCOMPARE(bench.textChunks(),
             (QList<QByteArray>{QByteArray(10, 'z') + '\0', QByteArray("new") + '\0'}));
}

void TestTextExchange::receiving_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("one chunk") << QList<QByteArray>{hex("48656c6c6f00")} << QStringList{"Hello"};
    QTest::newRow("split") << QList<QByteArray>{hex("48656c"), hex("6c6f00")}
                           << QStringList{"Hello"};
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

void TestTextExchange::unterminatedTextWaitsForNextConnection()
{
    TextBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, "stale"));
    bench.disconnectHalvex();
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, hex("667265736800")));
    QCOMPARE(log.lines, QStringList{"text fresh"});
}

QTEST_GUILESS_MAIN(TestTextExchange)
#include "tst_text_exchange.moc"
