#include "v_form_fields.h"

#include "platform/v_hex_digit.h"

#include <cstring>

namespace
{

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameKey(const char* name, size_t length, const char* key)
{
    for (size_t i = 0; i < length; ++i)
        if (key[i] == '\0' || lower(name[i]) != lower(key[i]))
            return false;
    // The key must end here as well, or "te" would match "text".
    return key[length] == '\0';
}

void decode(const char* value, size_t length, std::string* decoded)
{
    decoded->clear();
    for (size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < length && VHexDigit::value(value[i + 1]) >= 0 &&
                   VHexDigit::value(value[i + 2]) >= 0) {
            c = char(VHexDigit::value(value[i + 1]) * 16 + VHexDigit::value(value[i + 2]));
            i += 2;
        }
        // The value is a C string for libevent: it ends here.
        if (c == '\0')
            return;
        decoded->push_back(c);
    }
}

} // namespace

bool VFormFields::find(const char* body, const char* const* keys, size_t count, std::string* values,
                       bool* found)
{
    for (size_t k = 0; k < count; ++k)
        found[k] = false;
    const char* pair = body;
    while (*pair != '\0') {
        const char* end = std::strchr(pair, '&');
        if (!end)
            end = pair + std::strlen(pair);
        const char* equals = static_cast<const char*>(std::memchr(pair, '=', size_t(end - pair)));
        // One pair without '=' or with an empty key rejects the whole body, so a=1&&b=2 finds
        // nothing; an empty body or a trailing '&' is accepted.
        if (!equals || equals == pair) {
            for (size_t k = 0; k < count; ++k)
                found[k] = false;
            return false;
        }
        const size_t keyLength = size_t(equals - pair);
        for (size_t k = 0; k < count; ++k)
            if (!found[k] && sameKey(pair, keyLength, keys[k])) {
                decode(equals + 1, size_t(end - equals - 1), &values[k]);
                found[k] = true;
            }
        if (*end == '\0')
            break;
        pair = end + 1;
    }
    return true;
}
