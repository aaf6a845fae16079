/*
 * Keeps a byte total in step with the phrase list, so the byte bound is checked without
 * rescanning.
 */
#include "peripheral/v_text_queue.h"

VTextQueue::VTextQueue(int maxPhrases, int maxBytes) : maxPhrases(maxPhrases), maxBytes(maxBytes) {}

int VTextQueue::append(const QByteArray& phrase)
{
    phrases.append(phrase);
    totalBytes += phrase.size();
    int dropped = 0;
    // With maxBytes 10, sizes 4 and 5 plus a new 6 total 15; dropping both older phrases leaves 6
    // and returns 2.
    while (phrases.size() > 1 && (phrases.size() > maxPhrases || totalBytes > maxBytes)) {
        takeFirst();
        ++dropped;
    }
    return dropped;
}

QByteArray VTextQueue::takeFirst()
{
    // The queue must not be empty here.
    const QByteArray phrase = phrases.takeFirst();
    totalBytes -= phrase.size();
    return phrase;
}

QList<QByteArray> VTextQueue::takeAll()
{
    QList<QByteArray> all;
    all.swap(phrases);
    totalBytes = 0;
    return all;
}

void VTextQueue::clear()
{
    phrases.clear();
    totalBytes = 0;
}
