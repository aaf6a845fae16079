// Which key symbols the braille driver takes for characters, and their UTF-8.

#include "braille/v_braille_display.h"

#include <QTest>

// Both tests are table-driven: each _data() function fills the rows and the function of the same
// name runs once for each row.
class TestBrailleCharacters : public QObject
{
    Q_OBJECT

private slots:
    void validCharacters_data();
    void validCharacters();
    void utf8_data();
    void utf8();
};

void TestBrailleCharacters::validCharacters_data()
{
    // Columns are fetched by exact type, hence the u suffixes and the uint cast of 'a'.
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<bool>("valid");
    QTest::newRow("NUL") << 0x0u << true;
    QTest::newRow("a") << uint('a') << true;
    QTest::newRow("last before the surrogates") << 0xD7FFu << true;
    // D800 to DFFF are surrogates, which are not characters by themselves; the rows test both ends
    // and the neighbours D7FF and E000.
    QTest::newRow("first high surrogate") << 0xD800u << false;
    QTest::newRow("last low surrogate") << 0xDFFFu << false;
    QTest::newRow("private use") << 0xE000u << true;
    QTest::newRow("before the noncharacters") << 0xFDCFu << true;
    // FDD0 to FDEF are noncharacters in the middle of valid code points, so both edges are tested
    // from both sides.
    QTest::newRow("first noncharacter") << 0xFDD0u << false;
    QTest::newRow("last noncharacter") << 0xFDEFu << false;
    QTest::newRow("after the noncharacters") << 0xFDF0u << true;
    QTest::newRow("replacement character") << 0xFFFDu << true;
    QTest::newRow("FFFE") << 0xFFFEu << false;
    QTest::newRow("FFFF") << 0xFFFFu << false;
    QTest::newRow("first of plane 1") << 0x10000u << true;
    // The last two code points of a plane are noncharacters in plane 1 and plane 16 too, not just
    // FFFE and FFFF.
    QTest::newRow("1FFFE") << 0x1FFFEu << false;
    QTest::newRow("1FFFF") << 0x1FFFFu << false;
    QTest::newRow("emoji") << 0x1F600u << true;
    QTest::newRow("10FFFD") << 0x10FFFDu << true;
    QTest::newRow("10FFFF") << 0x10FFFFu << false;
    QTest::newRow("beyond Unicode") << 0x110000u << false;
    QTest::newRow("far beyond") << 0x1EFFFFFFu << false;
}

void TestBrailleCharacters::validCharacters()
{
    QFETCH(uint, codePoint);
    QFETCH(bool, valid);
    QCOMPARE(VBrailleDisplay::isValidCharacter(codePoint), valid);
}

void TestBrailleCharacters::utf8_data()
{
    // The rows sit on the edges where the length grows: 7F to 80, 7FF to 800, and past FFFF. For
    // example 430 splits into 10000 and 110000, which gives C0+10 = D0 and 80+30 = B0.
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("a") << 0x61u << QByteArray("\x61");
    QTest::newRow("7F") << 0x7Fu << QByteArray("\x7F");
    QTest::newRow("80") << 0x80u << QByteArray("\xC2\x80");
    QTest::newRow("Cyrillic a") << 0x430u << QByteArray("\xD0\xB0");
    QTest::newRow("7FF") << 0x7FFu << QByteArray("\xDF\xBF");
    QTest::newRow("800") << 0x800u << QByteArray("\xE0\xA0\x80");
    QTest::newRow("FFFD") << 0xFFFDu << QByteArray("\xEF\xBF\xBD");
    QTest::newRow("10000") << 0x10000u << QByteArray("\xF0\x90\x80\x80");
    QTest::newRow("emoji") << 0x1F600u << QByteArray("\xF0\x9F\x98\x80");
    QTest::newRow("10FFFD") << 0x10FFFDu << QByteArray("\xF4\x8F\xBF\xBD");
}

void TestBrailleCharacters::utf8()
{
    QFETCH(uint, codePoint);
    QFETCH(QByteArray, bytes);
    // The string starts non-empty to show that the bytes are appended. For 0x61 the result is 1,
    // the bytes added, while the string becomes "xa".
    std::string out = "x";
    QCOMPARE(VBrailleDisplay::writeUnicodeCharacter(codePoint, &out), bytes.size());
    QCOMPARE(QByteArray::fromStdString(out), "x" + bytes);
}

QTEST_GUILESS_MAIN(TestBrailleCharacters)
#include "tst_braille_characters.moc"
