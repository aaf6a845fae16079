#pragma once

#include <QString>

// Orders package versions as Debian's package tools do: by epoch, then the
// upstream version, then the Debian revision, each part compared in runs of
// non-digits (letters before other characters, '~' before everything, even the
// end of the part) and runs of digits (by their value). apt chose the candidate
// by this order, so it is the order that tells whether the candidate is newer.
class VDebianVersion
{
public:
    // Negative when `a` is older than `b`, 0 when they are the same version,
    // positive when `a` is newer.
    static int compare(const QString& a, const QString& b);
};
