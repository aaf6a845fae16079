/*
 * Scans raw JSON bytes for an object that names a key twice, and hands the text to Qt's parser
 * only if there is none. The scan checks no grammar: it keeps a stack with one frame per open
 * bracket and reads strings whole, so that punctuation inside them is not taken for structure.
 * Malformed text may therefore pass the scan, and Qt's parser then refuses it.
 */
#include "platform/v_json_reader.h"

#include "platform/v_hex_digit.h"

#include <QSet>
#include <QString>
#include <vector>

namespace
{
// Qt's parser gives up beyond this depth, so nothing deeper is ever a document.
constexpr size_t MAX_DEPTH = 1024;

// One open bracket. An array's frame keeps `object` false, so its strings are never taken for
// keys.
struct Frame {
    bool object = false;
    bool keyNext = false;
    QSet<QString> keys;
};

// Decodes the string that starts after the quote at `position` and leaves
// `position` after its closing quote; an unterminated string ends the text.
QString readString(const QByteArray& text, int& position)
{
    // Raw bytes gather here and are decoded together, so a multi-byte UTF-8 character is never
    // split.
    QByteArray plain;
    QString decoded;
    auto flush = [&] {
        decoded += QString::fromUtf8(plain);
        plain.clear();
    };
    while (position < text.size()) {
        const char c = text.at(position++);
        if (c == '"')
            break;
        if (c != '\\' || position >= text.size()) {
            plain += c;
            continue;
        }
        const char escaped = text.at(position++);
        if (escaped != 'u') {
            plain += escaped;
            continue;
        }
        int unit = 0;
        for (int i = 0; i < 4 && position < text.size(); ++i) {
            const int digit = VHexDigit::value(text.at(position++));
            unit = unit * 16 + (digit < 0 ? 0 : digit);
        }
        flush();
        decoded += QChar(ushort(unit));
    }
    flush();
    return decoded;
}
} // namespace

bool VJsonReader::hasRepeatedKey(const QByteArray& text)
{
    // For {"a":1,"a":2} the brace expects a key, "a" is stored, the colon ends the key position,
    // the comma reopens it, and the second "a" is found.
    std::vector<Frame> frames;
    int position = 0;
    while (position < text.size()) {
        const char c = text.at(position++);
        switch (c) {
        case '{':
        case '[':
            // With 1024 brackets open, the next one ends the scan, which also bounds the stack.
            if (frames.size() >= MAX_DEPTH)
                return true;
            frames.push_back(Frame{c == '{', c == '{', {}});
            break;
        case '}':
        case ']':
            if (!frames.empty())
                frames.pop_back();
            break;
        case ',':
            if (!frames.empty() && frames.back().object)
                frames.back().keyNext = true;
            break;
        case ':':
            if (!frames.empty())
                frames.back().keyNext = false;
            break;
        case '"': {
            // Read even when it is no key, to move `position` past the string.
            const QString string = readString(text, position);
            if (frames.empty() || !frames.back().object || !frames.back().keyNext)
                break;
            if (frames.back().keys.contains(string))
                return true;
            frames.back().keys.insert(string);
            break;
        }
        default:
            break;
        }
    }
    return false;
}

std::optional<QJsonDocument> VJsonReader::parse(const QByteArray& text)
{
    if (hasRepeatedKey(text))
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}
