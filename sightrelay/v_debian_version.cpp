/*
 * Splits two version strings into epoch, upstream and revision and compares them in that order
 * until one part differs. Epochs are compared as plain numbers; the other parts go through
 * comparePart, which takes a run of non-digits and a run of digits in turn, using weight to rank
 * the non-digits.
 */
#include "v_debian_version.h"

#include <string>

namespace
{

struct Parts {
    std::string epoch;
    std::string upstream;
    std::string revision;
};

Parts split(const QString& version)
{
    const std::string text = version.toStdString();
    Parts parts;
    const size_t colon = text.find(':');
    const size_t start = colon == std::string::npos ? 0 : colon + 1;
    if (colon != std::string::npos)
        parts.epoch = text.substr(0, colon);
    // The last hyphen starts the revision: 1:2.0-3-1 gives epoch 1, upstream 2.0-3, revision 1.
    // One before the colon is ignored, as hyphen - start would wrap around.
    const size_t hyphen = text.rfind('-');
    if (hyphen == std::string::npos || hyphen < start) {
        parts.upstream = text.substr(start);
    } else {
        parts.upstream = text.substr(start, hyphen - start);
        parts.revision = text.substr(hyphen + 1);
    }
    return parts;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The weight of a character in a run of non-digits; 0 is the end of the part.
int weight(char c)
{
    if (c == '\0' || isDigit(c))
        return 0;
    if (isLetter(c))
        return static_cast<unsigned char>(c);
    if (c == '~')
        return -1;
    // Lifts the remaining characters above the letters: '+' weighs 43 + 256 = 299, 'z' only 122.
    return static_cast<unsigned char>(c) + 256;
}

int comparePart(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    const auto at = [](const std::string& s, size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < a.size() || j < b.size()) {
        // Runs while either side has a non-digit, so a character can meet a digit or the end,
        // which both weigh 0. For 1.0~rc1 against 1.0, '~' gives -1 - 0, so the first is older.
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            const int difference = weight(at(a, i)) - weight(at(b, j));
            if (difference != 0)
                return difference;
            ++i;
            ++j;
        }
        while (at(a, i) == '0')
            ++i;
        while (at(b, j) == '0')
            ++j;
        int firstDifference = 0;
        // The first differing digit is only noted, because the length of the run counts first: 9
        // against 10 notes 9 - 1 = 8, but the digit left in 10 returns -1.
        while (isDigit(at(a, i)) && isDigit(at(b, j))) {
            if (firstDifference == 0)
                firstDifference = at(a, i) - at(b, j);
            ++i;
            ++j;
        }
        // The longer run of digits, without its leading zeros, is the larger.
        if (isDigit(at(a, i)))
            return 1;
        if (isDigit(at(b, j)))
            return -1;
        if (firstDifference != 0)
            return firstDifference;
    }
    return 0;
}

// Epochs are whole numbers of any length; compared as digits they cannot
// overflow.
int compareEpoch(const std::string& a, const std::string& b)
{
    // Without leading zeros a missing epoch equals 0, and the number with more digits is the
    // larger.
    const auto significant = [](const std::string& s) {
        const size_t first = s.find_first_not_of('0');
        return first == std::string::npos ? std::string() : s.substr(first);
    };
    const std::string x = significant(a);
    const std::string y = significant(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

} // namespace

int VDebianVersion::compare(const QString& a, const QString& b)
{
    const Parts x = split(a);
    const Parts y = split(b);
    if (const int epoch = compareEpoch(x.epoch, y.epoch))
        return epoch;
    if (const int upstream = comparePart(x.upstream, y.upstream))
        return upstream;
    // A missing revision equals 0, since comparePart skips the zero and finds nothing more.
    return comparePart(x.revision, y.revision);
}
