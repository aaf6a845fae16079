/*
 * Keeps the samples in one vector and counts those taken in head; the queued ones run from head to
 * the end.
 */
#include "audio/v_sample_queue.h"

#include <algorithm>

void VSampleQueue::append(const short* block, std::size_t count)
{
    samples.insert(samples.end(), block, block + count);
}

void VSampleQueue::clear()
{
    samples.clear();
    head = 0;
}

const short* VSampleQueue::front(std::size_t count, std::vector<short>& padBuffer) const
{
    if (size() >= count)
        return samples.data() + head;
    padBuffer.assign(count, 0);
    std::copy(samples.begin() + std::ptrdiff_t(head), samples.end(), padBuffer.begin());
    return padBuffer.data();
}

void VSampleQueue::removeFront(std::size_t count)
{
    head += std::min(count, size());
    if (head == samples.size()) {
        clear();
    } else if (head > samples.size() / 2) {
        // With 1000 samples, a head of 500 moves nothing; at 501 the remaining 499 move to the
        // start.
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(head));
        head = 0;
    }
}
