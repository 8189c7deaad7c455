#pragma once
// What a JSON-RPC message will cost to parse, learnt from one walk over its text before any parse:
// a message of many tiny or deeply nested containers takes up to 80 times its text once parsed, so
// its cost must be known, and refused, before the parser pays it. The walk validates nothing; a
// text that is no JSON is costed as far as its brackets and quotes go, and the parser refuses it.
//
// The estimate follows how Qt 6's JSON parser (QJsonDocument::fromJson) lays out a document: each
// array or object that holds anything is a container block, a list of 16-byte slots (one per value,
// two per member) and, when it holds strings, a byte block with each string's UTF-8 bytes behind an
// 8-byte length; the lists and byte blocks grow to the next power of two, an empty container or a
// scalar costs only its slot; a string with an escape is kept as UTF-16. Measured against the
// parser's heap (Qt 6.4, glibc, bench/rpc_message_cost): within 2 % either way for messages of 100 kB
// and more, whatever their shape (calls, batches of calls, tiny and 999-deep containers, ASCII, CJK,
// escaped or one long non-ASCII string), and within 8 % for messages of a few kB.

#include "rpcwire_export.h"

#include <QStringView>
#include <QtGlobal>

namespace RpcWire {

class RPCWIRE_EXPORT MessageCost
{
public:
    // Walks the text once; linear in its length, with a stack as deep as its nesting.
    static MessageCost of(QStringView text);

    // The parsed document's heap, estimated.
    qint64 document_bytes() const { return m_document_bytes; }
    // The UTF-8 copy of the text that the parser reads.
    qint64 utf8_bytes() const { return m_utf8_bytes; }
    // What the parse holds at its end: its input and the document.
    qint64 parse_bytes() const { return m_utf8_bytes + m_document_bytes; }
    // What the message holds from its arrival until it is parsed: its text as it came (UTF-16) and
    // the parse.
    qint64 held_bytes() const { return 2 * m_chars + parse_bytes(); }

    qint64 containers() const { return m_containers; }
    qint64 values() const { return m_values; }
    qint64 strings() const { return m_strings; }
    // The UTF-8 bytes of the strings (keys included), escapes decoded.
    qint64 string_bytes() const { return m_string_bytes; }
    int depth() const { return m_depth; }

    // Where the text's top-level "id" is, when the text is an object whose "id" member is a string
    // or a scalar: its characters as written (a string with its quotes); else begin == end.
    qsizetype id_begin() const { return m_id_begin; }
    qsizetype id_end() const { return m_id_end; }

    // The parts of the estimate: a container block with the allocator's overhead, a slot, the slots
    // a list takes at least, what a list's and a byte block's header takes, and a string's length.
    static constexpr qint64 CONTAINER_BYTES = 80;
    static constexpr qint64 SLOT_BYTES = 16;
    static constexpr qint64 MIN_SLOTS = 3;
    static constexpr qint64 LIST_HEADER_BYTES = 16;
    static constexpr qint64 BLOCK_HEADER_BYTES = 17;
    static constexpr qint64 STRING_LENGTH_BYTES = 8;
    // The document's own handle.
    static constexpr qint64 DOCUMENT_BYTES = 64;

    // A heap block asked for `bytes`, with the allocator's overhead: a chunk header, rounded to 16.
    static qint64 block(qint64 bytes) { return (bytes + 8 + 15) & ~qint64(15); }

private:
    qint64 m_chars = 0;
    qint64 m_utf8_bytes = 0;
    qint64 m_document_bytes = 0;
    qint64 m_containers = 0;
    qint64 m_values = 0;
    qint64 m_strings = 0;
    qint64 m_string_bytes = 0;
    int m_depth = 0;
    qsizetype m_id_begin = 0;
    qsizetype m_id_end = 0;
};

} // namespace RpcWire
