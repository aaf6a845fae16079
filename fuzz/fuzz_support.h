#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

// What every fuzz target shares: one application object for the whole run,
// silence from Qt's logger, the framing of an input into records, and the
// check that turns a broken promise of the code into a crash libFuzzer keeps.
namespace fuzz
{

// Creates the application object on first use; timers and queued calls need
// it. Qt's messages are dropped: at thousands of inputs a second they would
// only slow the run down.
void startApplication();

// An input read as records of one selector byte, a length of `lengthBytes`
// bytes (little-endian) and that many bytes of payload; the last record takes
// whatever is left.
class Records
{
public:
    Records(const uint8_t* data, size_t size, int lengthBytes = 1)
        : data(data), size(size), lengthBytes(lengthBytes)
    {
    }

    struct Record {
        uint8_t selector = 0;
        QByteArray payload;
    };
    bool next(Record& record);

private:
    const uint8_t* data;
    size_t size;
    int lengthBytes;
    size_t position = 0;
};

[[noreturn]] void fail(const char* file, int line, const char* condition);

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            fuzz::fail(__FILE__, __LINE__, #condition);                                            \
    } while (false)
