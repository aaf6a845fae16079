/*
 * Edits the typed line behind a window of width cells: windowStart + cursor is the index the next
 * character goes to, and the methods set changed whenever text, window or cursor moves.
 */
#include "braille/v_line_editor.h"

VLineEditor::VLineEditor(int width) : QObject(nullptr), width(width) {}

void VLineEditor::processChar(QChar ch)
{
    const int position = windowStart + cursor;
    changed = true;
    if (position < text.size())
        text[position] = ch;
    else
        text.append(ch);
    ++cursor;
    // The typed character went just past the last cell: the next window starts
    // with it.
    if (cursor > width) {
        windowStart += width;
        cursor = 1;
    }
    emit currentTextChanged(text);
}

void VLineEditor::backspace()
{
    const int position = windowStart + cursor;
    if (position < 1)
        return;
    changed = true;
    text.remove(position - 1, 1);
    // With width 40, windowStart 40 and cursor 0, index 39 is removed and the view goes to
    // windowStart 0, cursor 39.
    if (cursor == 0)
        lineLeft();
    else
        --cursor;
    emit currentTextChanged(text);
}

bool VLineEditor::lineLeft()
{
    if (windowStart <= 0)
        return false;
    changed = true;
    windowStart -= width;
    cursor = width - 1;
    return true;
}

bool VLineEditor::lineRight()
{
    // Text that exactly fills the window still allows a step, to an empty one.
    if (windowStart + width > text.size())
        return false;
    windowStart += width;
    changed = true;
    cursor = 0;
    return true;
}

void VLineEditor::reset()
{
    changed = true;
    text.clear();
    windowStart = 0;
    cursor = 0;
    emit currentTextChanged(text);
}
