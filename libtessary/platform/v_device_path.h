#pragma once

#include <QString>

// Every absolute path the node uses on its device goes through here, so that a
// test or a demo can run the real programs inside a sandbox root.
class VDevicePath
{
public:
    // Returns `path` unchanged unless TESSARY_ROOT is set, in which case an
    // absolute path is placed below that root. Relative paths are left alone:
    // they are not device paths.
    static QString resolve(const QString& path);
};
