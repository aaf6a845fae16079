#pragma once

// Reads one hexadecimal digit of outside text (a JSON \u escape, a %XY of a
// form body), in either case.
class VHexDigit
{
public:
    // The digit's value, or -1 when `c` is no hexadecimal digit.
    static constexpr int value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
};
