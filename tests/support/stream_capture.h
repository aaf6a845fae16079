#pragma once

#include <QString>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

// Collects what the code under test writes to one standard C++ stream while
// the capture lives, for the classes that report on standard output or error.
// A thread of the code under test may write while the test reads.
class StreamCapture
{
public:
    explicit StreamCapture(std::ostream& stream) : stream(stream), original(stream.rdbuf(&buffer))
    {
    }
    ~StreamCapture() { stream.rdbuf(original); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    QString text() const { return QString::fromStdString(buffer.text()); }

private:
    class Buffer : public std::streambuf
    {
    public:
        ~Buffer() override { std::lock_guard<std::mutex> lock(mutex); }
        std::string text() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return collected;
        }

    protected:
        int_type overflow(int_type c) override
        {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                std::lock_guard<std::mutex> lock(mutex);
                collected.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* text, std::streamsize count) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            collected.append(text, std::size_t(count));
            return count;
        }

    private:
        mutable std::mutex mutex;
        std::string collected;
    };

    std::ostream& stream;
    Buffer buffer;
    std::streambuf* original;
};
