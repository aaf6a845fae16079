// The line editor of the braille keyboard, step by step as the display thread
// drives it.

#include "braille/v_line_editor.h"

#include <QSignalSpy>
#include <QTest>

// The slot editing runs once for each row that editing_data adds, since Qt Test pairs a test with
// the function of the same name ending in _data. Each run builds a new editor, so no state passes
// from one row to the next.
class TestLineEditor : public QObject
{
    Q_OBJECT

private slots:
    void editing_data();
    void editing();
};

void TestLineEditor::editing_data()
{
    // Steps: "type:TEXT" types each character, "back" is Backspace,
    // "route:N" puts the insertion point on cell N (as the display thread
    // does), "left"/"right" change the window and must succeed,
    // "left-refused"/"right-refused" must not, "reset" empties the line.
    QTest::addColumn<int>("width");
    // The steps run in order on one editor, and the columns after this one describe its state
    // after the last step.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("text");
    // The insertion point in the whole text is windowStart plus cursor: window 40 with cursor 1
    // means position 41.
    QTest::addColumn<int>("windowStart");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QStringList>("emitted");

    const QString forty = QString("abcdefghij").repeated(4);
    QTest::newRow("typing") << 40 << QStringList{"type:ab"} << "ab" << 0 << 2
                            << QStringList{"a", "ab"};
    // A full window keeps its cursor at 40, one past the last cell, until another character comes.
    // The k then goes to index 40 and takes the window along, which leaves cursor 1.
    QTest::newRow("41st character starts the second window")
        << 40 << QStringList{"type:" + forty + "k"} << forty + "k" << 40 << 1 << QStringList();
    QTest::newRow("42nd character follows it")
        << 40 << QStringList{"type:" + forty + "kl"} << forty + "kl" << 40 << 2 << QStringList();
    QTest::newRow("the 40th character stays in the first window")
        << 40 << QStringList{"type:" + forty} << forty << 0 << 40 << QStringList();
    QTest::newRow("backspace at the start of the second window")
        << 40 << QStringList{"type:" + forty + "k", "back", "back"} << forty.left(39) << 0 << 39
        << QStringList();
    QTest::newRow("typing after it goes to the last cell")
        << 40 << QStringList{"type:" + forty + "k", "back", "back", "type:z"}
        << forty.left(39) + "z" << 0 << 40 << QStringList();
    QTest::newRow("backspace on an empty line")
        << 40 << QStringList{"back"} << "" << 0 << 0 << QStringList{"<none>"};
    // Typing after routing replaces and does not insert: x takes the place of d at index 3, and
    // the cursor moves on to 4.
    QTest::newRow("routing and typing over")
        << 40 << QStringList{"type:abcdef", "route:3", "type:x"} << "abcxef" << 0 << 4
        << QStringList{"a", "ab", "abc", "abcd", "abcde", "abcdef", "abcxef"};
    // Backspace removes the character before the insertion point, here c at index 2, and the rest
    // closes up.
    QTest::newRow("backspace after routing")
        << 40 << QStringList{"type:abcdef", "route:3", "back"} << "abdef" << 0 << 2
        << QStringList{"a", "ab", "abc", "abcd", "abcde", "abcdef", "abdef"};
    QTest::newRow("no window before the first")
        << 40 << QStringList{"type:abc", "left-refused"} << "abc" << 0 << 3 << QStringList();
    QTest::newRow("no window after a short line")
        << 40 << QStringList{"type:abc", "right-refused"} << "abc" << 0 << 3 << QStringList();
    // A window may begin at the end of the text but not beyond it. Start 4 is accepted for four
    // characters, while the row above refuses start 40 for three.
    QTest::newRow("an exact multiple scrolls to an empty window")
        << 4 << QStringList{"type:abcd", "right"} << "abcd" << 4 << 0 << QStringList();
    QTest::newRow("where typing appends")
        << 4 << QStringList{"type:abcd", "right", "type:e"} << "abcde" << 4 << 1 << QStringList();
    // Typing abcdef ends in window 4 with cursor 2. Moving left gives window 0 with cursor 3, not
    // 4, so X replaces d and leaves the cursor at 4.
    QTest::newRow("window left puts the insertion point on the last cell")
        << 4 << QStringList{"type:abcdef", "left", "type:X"}
        << "abcX"
           "ef"
        << 0 << 4 << QStringList();
    // Ten characters end in window 8 with cursor 2. After the way to window 0 and back the cursor
    // is 0, because moving right goes to the first cell and not to the end of the text.
    QTest::newRow("back and forth")
        << 4 << QStringList{"type:abcdefghij", "left",  "left",         "left-refused",
                            "right",           "right", "right-refused"}
        << "abcdefghij" << 8 << 0 << QStringList();
    QTest::newRow("reset") << 4 << QStringList{"type:abcdef", "reset"} << "" << 0 << 0
                           << QStringList();
}

void TestLineEditor::editing()
{
    QFETCH(int, width);
    QFETCH(QStringList, steps);
    QFETCH(QString, text);
    QFETCH(int, windowStart);
    QFETCH(int, cursor);
    QFETCH(QStringList, emitted);

    VLineEditor editor(width);
    // A new editor counts as changed before the first step.
    QVERIFY(editor.changed);
    QSignalSpy changes(&editor, &VLineEditor::currentTextChanged);
    int edits = 0;
    for (const QString& step : steps) {
        // Cleared before each step, because a flag left over from an earlier step would hide that
        // this one failed to set it.
        editor.changed = false;
        if (step.startsWith("type:")) {
            for (const QChar character : step.mid(5)) {
                editor.processChar(character);
                ++edits;
            }
            QVERIFY(editor.changed);
        } else if (step == "back") {
            // This looks at the insertion point and not at the text: after "route:0" there would
            // be nothing to delete even on a filled line.
            const bool empty = editor.windowStart + editor.cursor == 0;
            editor.backspace();
            QCOMPARE(editor.changed, !empty);
            edits += empty ? 0 : 1;
        } else if (step.startsWith("route:")) {
            // Routing is a plain write to the field, so neither the flag nor a signal is expected
            // from it.
            editor.cursor = step.mid(6).toInt();
        } else if (step == "left" || step == "right") {
            QVERIFY(step == "left" ? editor.lineLeft() : editor.lineRight());
            QVERIFY(editor.changed);
        } else if (step == "left-refused" || step == "right-refused") {
            QVERIFY(!(step == "left-refused" ? editor.lineLeft() : editor.lineRight()));
            QVERIFY(!editor.changed);
        } else if (step == "reset") {
            editor.reset();
            // A reset emits the empty text and therefore counts as an edit.
            ++edits;
            QVERIFY(editor.changed);
            QCOMPARE(changes.last().at(0).toString(), QString());
        } else {
            // Without this a misspelt step would be passed over and its row could still succeed.
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    QCOMPARE(editor.text, text);
    QCOMPARE(editor.windowStart, windowStart);
    QCOMPARE(editor.cursor, cursor);
    // Every edit tells its text, window moves and routing do not.
    QCOMPARE(changes.size(), edits);
    if (!emitted.isEmpty()) {
        QStringList texts;
        for (const QList<QVariant>& change : changes)
            texts << change.at(0).toString();
        QCOMPARE(texts, emitted == QStringList{"<none>"} ? QStringList() : emitted);
    }
    // The last signal must carry the final text. The list may be empty, as after Backspace on an
    // empty line, and then has no last element; a final reset was compared in its own branch.
    if (!changes.isEmpty() && steps.last() != "reset")
        QCOMPARE(changes.last().at(0).toString(), text);
}

QTEST_GUILESS_MAIN(TestLineEditor)
#include "tst_line_editor.moc"
