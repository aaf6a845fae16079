#include "braille/v_braille_display.h"

VBrailleDisplay::VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime,
                                 bool keyboardEnabled, bool autoAdvanceDisabled, QObject* parent)
    : QObject(parent)
    , phraseLifetime(phraseLifetime)
    , keyboardEnabled(keyboardEnabled)
    , autoAdvanceDisabled(autoAdvanceDisabled)
{
}

void VBrailleDisplay::showText(const QString&) {}

void VBrailleDisplay::clearTexts() {}

void VBrailleDisplay::removeLastPhrase() {}

void VBrailleDisplay::setBrlttyRunning(bool) {}
