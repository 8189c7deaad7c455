#pragma once
// What a JSON-RPC message will cost to parse, learnt from one walk over its UTF-8 bytes before any
// parse: a message of many tiny or deeply nested containers takes up to 80 times its text once
// parsed, so its cost must be known, and refused, before the parser pays it. The walk validates
// nothing but the nesting; a text that is no JSON is costed as far as its brackets and quotes go,
// and the parser refuses it. A transport may walk a message in pieces as they come (Walk), so that a
// large one costs no turn of the main thread more than a small one.
//
// The estimate follows how Qt 6's JSON parser (QJsonDocument::fromJson on UTF-8 bytes, which it
// reads in place) lays out a document: each array or object that holds anything is a container
// block, a list of 16-byte slots (one per value, two per member) and, when it holds strings, a byte
// block with each string's bytes behind an 8-byte length; the lists and byte blocks grow to the
// next power of two, an empty container or a scalar costs only its slot; a string with an escape is
// kept as UTF-16. While the largest block grows its last time, its old half is alive beside it: the
// parse's peak. Measured against the parser's heap (Qt 6.4, glibc, bench/rpc_message_cost): within
// 2 % either way for messages of 100 kB and more, whatever their shape (calls, batches of calls, tiny
// and 999-deep containers, ASCII, CJK, escaped or one long non-ASCII string), and within 8 % for
// messages of a few kB.

#include "rpcwire_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace RpcWire {

class RPCWIRE_EXPORT MessageCost
{
public:
    // Qt's parser refuses a document whose arrays and objects nest deeper than this: the walk stops
    // there too, so that its own stack never holds more.
    static constexpr int MAX_DEPTH = 1024;

    class Walk;

    // Walks the bytes once; linear in their length, its stack at most MAX_DEPTH deep.
    static MessageCost of(QByteArrayView utf8);

    // Nested past MAX_DEPTH: the parser would refuse it, and the walk stopped at that byte.
    bool too_deep() const { return m_too_deep; }

    // The parsed document's heap, estimated.
    qint64 document_bytes() const { return m_document_bytes; }
    // The message's bytes, which the parser reads in place.
    qint64 utf8_bytes() const { return m_utf8_bytes; }
    // What the parse holds at its peak beside its input: the document, and the old half of its
    // largest block while that grows its last time.
    qint64 parse_bytes() const { return m_document_bytes + m_largest_block / 2; }
    // What the message holds at most from its arrival until it is parsed: its bytes and the parse.
    qint64 held_bytes() const { return m_utf8_bytes + parse_bytes(); }

    qint64 containers() const { return m_containers; }
    qint64 values() const { return m_values; }
    qint64 strings() const { return m_strings; }
    // What the strings (keys included) take in the document: their UTF-8 bytes, or two bytes a
    // UTF-16 unit for a string with an escape, escapes decoded.
    qint64 string_bytes() const { return m_string_bytes; }
    int depth() const { return m_depth; }

    // Where the text's top-level "id" is, when the text is an object whose "id" member is a string
    // or a scalar: its bytes as written (a string with its quotes); else begin == end.
    qint64 id_begin() const { return m_id_begin; }
    qint64 id_end() const { return m_id_end; }
    // That id's bytes as written, kept as the walk passed them (a transport may have let the message's
    // bytes go); empty when there is none or it is longer than MAX_ID_BYTES.
    QByteArray id_text() const;
    static constexpr qsizetype MAX_ID_BYTES = 4096;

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
    qint64 m_utf8_bytes = 0;
    qint64 m_document_bytes = DOCUMENT_BYTES;
    qint64 m_largest_block = 0;
    qint64 m_containers = 0;
    qint64 m_values = 0;
    qint64 m_strings = 0;
    qint64 m_string_bytes = 0;
    int m_depth = 0;
    bool m_too_deep = false;
    qint64 m_id_begin = 0;
    qint64 m_id_end = 0;
    // The id's bytes so far: an id as clients make them fits the inline room, so that walking a
    // call allocates nothing; a longer one goes on in m_id_long.
    static constexpr qsizetype ID_INLINE_BYTES = 64;
    qsizetype m_id_size = 0;
    char m_id_inline[ID_INLINE_BYTES] = {};
    QByteArray m_id_long;
    void clear_id();
    void append_id(const char* bytes, qsizetype size);
};

// The walk of one message whose bytes come in pieces, cut anywhere (inside a string, an escape or a
// character too): feed each piece in order, then take cost().
class RPCWIRE_EXPORT MessageCost::Walk
{
public:
    void feed(QByteArrayView utf8);
    // Ready for the next message; its stack's memory is kept.
    void reset();
    // The cost of what was fed; what a text cut short leaves open is counted as built. The walk may
    // go on being fed after it.
    MessageCost cost() const;
    // Nested past MAX_DEPTH: what is fed from now on is only counted in utf8_bytes.
    bool too_deep() const { return m_cost.m_too_deep; }
    qint64 fed() const { return m_cost.m_utf8_bytes; }
    // What the message is known to hold so far (its containers still open not counted): it only
    // grows, so a message past a bound by it is past it whole.
    qint64 held_so_far() const { return m_cost.m_utf8_bytes + m_cost.m_document_bytes + m_cost.m_largest_block / 2; }

private:
    // An open array or object: its slots so far and the bytes of its strings' block.
    struct Frame {
        qint64 used = 0;
        qint64 data = 0;
        bool object = false;
    };
    enum class State : quint8 {
        Between, // between tokens
        Scalar,  // inside a number, true, false or null
        String,  // inside a string
        Escape,  // after a backslash in a string
        Unicode, // after \u, reading its hex digits
    };

    // A value (or a key) begins in the innermost container; true when it is an object's key.
    bool add_slot();
    void open(bool object);
    void close();
    void end_string(qint64 end);
    // The container's blocks, counted into the document as it closes.
    qint64 container_bytes(const Frame& frame);

    MessageCost m_cost;
    std::vector<Frame> m_stack;
    State m_state = State::Between;
    bool m_expect_value = true;
    // The top-level object's "id": its key was just read, its value comes next.
    bool m_id_next = false;
    // The string being read: where it began, whether it is a top-level key or value, its bytes as
    // they came, its UTF-16 units, whether it holds an escape, and the first bytes of a key (to
    // tell "id").
    qint64 m_string_start = 0;
    bool m_string_at_top = false;
    bool m_string_key = false;
    qint64 m_string_raw = 0;
    qint64 m_string_units = 0;
    bool m_string_escaped = false;
    char m_key[3] = {};
    int m_key_size = 0;
    int m_hex_digits = 0;
    // The scalar being read: where it began and whether it is the top-level id.
    qint64 m_scalar_start = 0;
    bool m_scalar_id = false;
    // The top-level id's bytes are being kept, from this byte of the piece being fed on.
    bool m_capturing = false;
    qsizetype m_capture_from = 0;
    // The piece being fed, and its first byte's place in the message.
    const char* m_piece = nullptr;
    qint64 m_piece_base = 0;
    void capture(const char* piece, qsizetype from, qsizetype to);
};

} // namespace RpcWire
