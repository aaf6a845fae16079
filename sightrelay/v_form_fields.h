#pragma once

#include <cstddef>
#include <string>

// Finds named fields in a URL-encoded form body (key=value pairs joined by &)
// with the result libevent's query parser and header lookup would give, but
// in one pass over the body and without allocating for every field: the
// recognition application polls /settings, so this runs for every poll.
//
// As libevent reads a body: a pair without '=' or with an empty key, and an
// empty pair, make the whole body malformed; a trailing '&' does not. Keys are
// taken as they are and matched regardless of ASCII case, the first matching
// pair winning; values are decoded (%XY and '+' for a space) and end at a
// decoded NUL byte.
class VFormFields
{
public:
    // Fills values[k] and found[k] for each of the `count` keys; false when
    // the body is malformed, in which case nothing found counts.
    static bool find(const char* body, const char* const* keys, size_t count, std::string* values,
                     bool* found);
};
