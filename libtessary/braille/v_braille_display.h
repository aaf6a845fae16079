#pragma once

#include <QObject>
#include <chrono>

// Shows the phrases of the node on the braille display in use and reads the
// lines the user types on its keyboard. Until the display thread is built,
// phrases are dropped and nothing is typed.
class VBrailleDisplay : public QObject
{
    Q_OBJECT
public:
    VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime, bool keyboardEnabled,
                    bool autoAdvanceDisabled, QObject* parent);

    void showText(const QString& text);
    void clearTexts();
    void removeLastPhrase();
    void setBrlttyRunning(bool running);

signals:
    void newUserInput(QString text);
    void currentBrailleInputTextChanged(QString newText);

private:
    std::chrono::milliseconds phraseLifetime;
    bool keyboardEnabled;
    bool autoAdvanceDisabled;
};
