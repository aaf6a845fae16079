#pragma once

#include <QString>
#include <iostream>
#include <sstream>

// Collects what the code under test writes to one standard C++ stream while
// the capture lives, for the classes that report on standard output or error.
class StreamCapture
{
public:
    explicit StreamCapture(std::ostream& stream)
        : stream(stream), original(stream.rdbuf(collected.rdbuf()))
    {
    }
    ~StreamCapture() { stream.rdbuf(original); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    QString text() const { return QString::fromStdString(collected.str()); }

private:
    std::ostream& stream;
    std::ostringstream collected;
    std::streambuf* original;
};
