#pragma once

#include <QByteArray>
#include <QList>

// The phrases waiting for the central, oldest first, each as it travels: its
// UTF-8 bytes and the terminating zero byte. The queue holds at most
// `maxPhrases` phrases and `maxBytes` bytes; a phrase that does not fit pushes
// out the oldest ones, because the newest is what the user wants to read.
// The newest phrase itself is always kept, even alone above the byte bound.
class VTextQueue
{
public:
    VTextQueue(int maxPhrases, int maxBytes);

    // Returns how many older phrases were dropped to make room.
    int append(const QByteArray& phrase);
    QByteArray takeFirst();
    // Empties the queue and returns what it held, oldest first.
    QList<QByteArray> takeAll();
    void clear();

    bool isEmpty() const { return phrases.isEmpty(); }
    int size() const { return phrases.size(); }
    qint64 bytes() const { return totalBytes; }

private:
    QList<QByteArray> phrases;
    qint64 totalBytes = 0;
    int maxPhrases;
    qint64 maxBytes;
};
