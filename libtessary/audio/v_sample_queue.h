#pragma once

#include <cstddef>
#include <vector>

// The samples waiting for one playback stream. The sound server takes them
// from the front in requests of its own size, many times a second, while
// blocks are appended at the back: taking from the front moves no samples,
// the space in front is reclaimed only once it is most of the vector.
class VSampleQueue
{
public:
    void append(const short* samples, std::size_t count);
    void clear();
    std::size_t size() const { return samples.size() - head; }

    // The first `count` samples; when fewer are queued, all of them followed
    // by silence, built in `padBuffer`. Valid until the queue or the pad
    // buffer changes.
    const short* front(std::size_t count, std::vector<short>& padBuffer) const;
    // Removes up to `count` samples from the front.
    void removeFront(std::size_t count);

private:
    std::vector<short> samples;
    std::size_t head = 0;
};
