#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <optional>

// Reads JSON that comes from outside the node. Qt 5.15 leaks the earlier
// value of a key that an object names twice, whenever that value is an object
// or an array; a peer repeating such keys would grow the node's memory with
// every message. Documents that repeat a key are therefore refused before Qt
// parses them.
class VJsonReader
{
public:
    // The document, or nothing when `text` is no JSON document, repeats a
    // key within one object, or nests deeper than Qt accepts.
    static std::optional<QJsonDocument> parse(const QByteArray& text);
    // True when some object of `text` names a key twice, or when `text` nests
    // deeper than Qt parses (such text is no document either).
    static bool hasRepeatedKey(const QByteArray& text);
};
