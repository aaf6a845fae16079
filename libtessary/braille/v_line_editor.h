#pragma once

#include <QObject>
#include <QString>

// The line the user types on the braille keyboard, and the display-width window
// of it that the display shows.
class VLineEditor : public QObject
{
    Q_OBJECT
public:
    explicit VLineEditor(int width);

    void processChar(QChar ch);
    void backspace();
    bool lineLeft();
    bool lineRight();
    void reset();

    // The display thread reads these, clears changed and routes the cursor.
    QString text;
    int windowStart = 0;
    int cursor = 0;
    bool changed = true;
    int width;

signals:
    void currentTextChanged(QString newText);
};
