/*
 * Checks that VJsonReader refuses JSON in which one object holds a key twice and that it still
 * reads ordinary documents. Each function ending in _data fills a table, and Qt Test runs the slot
 * of the same name once per row, with QFETCH picking the columns by name.
 */
#include "platform/v_json_reader.h"

#include <QJsonObject>
#include <QtTest>

class TestJsonReader : public QObject
{
    Q_OBJECT
private slots:
    void repeatedKeys_data();
    void repeatedKeys();
    void documents_data();
    void documents();
};

void TestJsonReader::repeatedKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("repeated");

    QTest::newRow("object replaced") << QByteArray(R"({"v":{"a":"b"},"v":"x"})") << true;
    QTest::newRow("array replaced") << QByteArray(R"({"v":["a"],"v":1})") << true;
    QTest::newRow("plain values") << QByteArray(R"({"v":"a","v":"b"})") << true;
    QTest::newRow("nested object") << QByteArray(R"({"chat":{"p":1,"q":{"r":[],"r":2}}})") << true;
    QTest::newRow("objects in an array") << QByteArray(R"([{"a":1},{"a":2,"a":3}])") << true;
    QTest::newRow("escaped the same") << QByteArray(R"({"phrase":1,"phr\u0061se":2})") << true;
    // The repeat counts as soon as the second key is read, although the text breaks off after it.
    QTest::newRow("unterminated") << QByteArray(R"({"v":{},"v":)") << true;

    QTest::newRow("same key in sibling objects") << QByteArray(R"([{"a":1},{"a":2}])") << false;
    QTest::newRow("same key nested") << QByteArray(R"({"a":{"a":{"a":1}}})") << false;
    QTest::newRow("value equal to a key") << QByteArray(R"({"a":"a","b":["a","a"]})") << false;
    // The first value contains what looks like another "a" key, and the second ends in an escaped
    // backslash, so its closing quote really closes it.
    QTest::newRow("braces and quotes in strings")
        << QByteArray(R"({"a":"}{\",\"a\":","b":"[\\"})") << false;
    QTest::newRow("keys differing in case") << QByteArray(R"({"Phrase":1,"phrase":2})") << false;
    QTest::newRow("not JSON") << QByteArray("phrase=hello") << false;

    QTest::newRow("as deep as Qt reads") << QByteArray(1024, '[') + QByteArray(1024, ']') << false;
    // One level beyond the limit of 1024 reports true although there are no keys, so parse() must
    // refuse it too.
    QTest::newRow("deeper than Qt reads") << QByteArray(1025, '[') + QByteArray(1025, ']') << true;
}

void TestJsonReader::repeatedKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, repeated);
    QCOMPARE(VJsonReader::hasRepeatedKey(text), repeated);
    // The opposite is not checked, because a false row may still be no JSON, as "phrase=hello"
    // shows.
    if (repeated)
        QVERIFY(!VJsonReader::parse(text));
}

void TestJsonReader::documents_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("phrase");

    QTest::newRow("phrase") << QByteArray(R"({"chat":{"phrase":"Hallo \u00e9"}})")
                            << QString::fromUtf8("Hallo é");
    QTest::newRow("other members")
        << QByteArray(R"({"x":[1,{"y":2}],"chat":{"phrase":"b"}})") << "b";
}

void TestJsonReader::documents()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, phrase);
    const std::optional<QJsonDocument> document = VJsonReader::parse(text);
    QVERIFY(document);
    QCOMPARE(document->object().value("chat").toObject().value("phrase").toString(), phrase);
    // A text cut off after a key must give an empty optional, not an empty document.
    QVERIFY(!VJsonReader::parse("{\"chat\":"));
}

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_json_reader.moc"
