/*
 * Trims a serialized protobuf message to a character bound before it is parsed, working on the
 * wire bytes with a WireShape that describes the known fields. cut() first measures the whole
 * message and then either leaves it alone, rewrites it without unknown fields, or copies it while
 * handing out the bound to entries in wire order. m_kept holds what has been charged so far, and
 * m_past, once set, makes keep() drop the remaining entries at every level. The entry where the
 * bound runs out gets a marker built from the kept and total counts. parse() runs the cut and
 * feeds protobuf the original bytes or the copy.
 */
#include "data/wire_cutter.h"

#include "data/php_cut_budget.h"
#include "data/wire_reader.h"
#include "ox_data_bound.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <climits>

namespace orrery::data {

namespace {

using Field = WireReader::Field;
// Charged for the root and for each kept entry on top of its characters, so that a long run of
// empty entries still uses up the bound.
constexpr qsizetype E = php::CutBudget::EntryChars;

// Whether `bytes` hold the messages of `path` but its last field, one inside the other.
bool holds(std::string_view bytes, std::span<const uint32_t> path)
{
    // A path of one field needs no enclosing message, so its text can go straight into these
    // bytes. For a path {3, 1} the answer is true once a field 3 is found, whether or not that
    // holds a field 1.
    if (path.size() <= 1)
        return true;
    WireReader reader(bytes);
    Field f;
    while (reader.next(f)) {
        if (f.is(path.front(), WireReader::Bytes) && holds(f.bytes, path.subspan(1)))
            return true;
    }
    return false;
}

// A path ending at `text`, each of its messages around the next.
void appendPath(std::string& out, std::span<const uint32_t> path, std::string_view text)
{
    // The path must not be empty. For {3, 1} the recursion first builds field 1 around the text
    // and then wraps it in field 3.
    if (path.size() == 1) {
        WireReader::appendBytes(out, path.front(), text);
        return;
    }
    std::string inner;
    appendPath(inner, path.subspan(1), text);
    WireReader::appendBytes(out, path.front(), inner);
}

} // namespace

bool WireCutter::count(std::string_view bytes, const WireShape& shape, int depth, Chars& chars)
{
    WireWalk walk(Orrery::DataBound::Unbounded);
    return walk.walk(bytes, shape, chars, depth);
}

// Copies a message without the fields its shape does not know, descending into nested messages. On
// false, out still holds what was copied before the reader failed.
bool WireCutter::appendKnown(std::string_view bytes, const WireShape& shape, std::string& out, int depth)
{
    WireReader reader(bytes, depth);
    Field f;
    while (reader.next(f)) {
        const WireShape::Field* known = shape.find(f.number, f.type);
        if (!known)
            continue;
        if (known->kind != WireShape::Numbers && known->kind != WireShape::Child && known->kind != WireShape::Entries) {
            out.append(f.raw);
            continue;
        }
        std::string inner;
        if (!appendKnown(f.bytes, *known->shape, inner, depth + 1))
            return false;
        // Dropping fields only shortens a message, so an equal size means nothing was dropped and
        // the original encoding can be reused. If 40 bytes shrink to 33, the field needs a new
        // length prefix.
        if (inner.size() == f.bytes.size())
            out.append(f.raw);
        else
            WireReader::appendBytes(out, f.number, inner);
    }
    return !reader.failed();
}

std::string_view WireCutter::fitting(std::string_view text)
{
    std::size_t end = std::size_t(std::clamp<qsizetype>(left(), 0, qsizetype(text.size())));
    // A character's bytes stay together.
    if (end < text.size()) {
        // text[end] is the first byte left out; if it is a continuation byte, the cut falls inside
        // a character. Three steps suffice, as UTF-8 characters have at most four bytes. With 2
        // left, the bytes 61 C3 A9 are cut at 2, step back to 1 and keep only 61.
        for (int i = 0; i < 3 && end > 0 && (uchar(text[end]) & 0xC0) == 0x80; ++i)
            --end;
    }
    m_kept += qsizetype(end);
    return text.substr(0, end);
}

// Expects the caller to have charged this message's own characters to m_kept already, so texts and
// scalars are copied without a charge and only entries draw on what is left.
void WireCutter::keep(std::string_view bytes, const WireShape& shape, int depth, std::string& out)
{
    WireReader reader(bytes, depth);
    Field f;
    while (reader.next(f)) {
        const WireShape::Field* known = shape.find(f.number, f.type);
        // What the message does not know is left out, as the parse would leave it.
        if (!known)
            continue;
        switch (known->kind) {
        case WireShape::Text:
        case WireShape::Scalar:
        case WireShape::Scalars:
        case WireShape::Skipped:
            out.append(f.raw);
            continue;
        case WireShape::Numbers: {
            std::string inner;
            appendKnown(f.bytes, *known->shape, inner, depth + 1);
            WireReader::appendBytes(out, f.number, inner);
            continue;
        }
        case WireShape::Child: {
            std::string inner;
            keep(f.bytes, *known->shape, depth + 1, inner);
            WireReader::appendBytes(out, f.number, inner);
            continue;
        }
        case WireShape::Entries:
        case WireShape::TextEntries:
            break;
        }
        // The loop goes on instead of stopping, because fields after the dropped entries may
        // belong to the message itself and are already paid for.
        if (m_past)
            continue;
        if (known->kind == WireShape::TextEntries) {
            if (E + qsizetype(f.bytes.size()) <= left()) {
                m_kept += E + qsizetype(f.bytes.size());
                out.append(f.raw);
                continue;
            }
            m_kept += std::min(E, left());
            std::string text(fitting(f.bytes));
            // Built after fitting() has charged the kept part, so that the marker's count includes
            // it. The marker's own characters are not charged.
            m_marker = Orrery::DataBound::marker(m_kept, m_total).toStdString();
            text += m_marker;
            WireReader::appendBytes(out, f.number, text);
            m_past = true;
            continue;
        }
        Chars entry;
        count(f.bytes, *known->shape, depth + 1, entry);
        // Three outcomes: the entry goes in whole, keeps its own fields while its nested entries
        // compete for the rest, or is itself cut. With E + 50 left, an entry of 30 own and 40
        // nested characters needs E + 70 and takes the second way, charging E + 30 before its
        // nested entries are looked at.
        if (E + entry.own + entry.nested <= left()) {
            m_kept += E + entry.own + entry.nested;
            if (!entry.unknown) {
                out.append(f.raw);
            } else {
                std::string inner;
                appendKnown(f.bytes, *known->shape, inner, depth + 1);
                WireReader::appendBytes(out, f.number, inner);
            }
        } else if (E + entry.own <= left()) {
            m_kept += E + entry.own;
            std::string inner;
            keep(f.bytes, *known->shape, depth + 1, inner);
            WireReader::appendBytes(out, f.number, inner);
        } else {
            std::string inner;
            cutEntry(f.bytes, *known->shape, inner);
            WireReader::appendBytes(out, f.number, inner);
        }
    }
}

// Keeps the part of an entry whose own characters exceed what is left, drops its nested entries
// and ends the keeping of further ones.
void WireCutter::cutEntry(std::string_view bytes, const WireShape& shape, std::string& out)
{
    std::span<const uint32_t> mark;
    for (const WireShape::Path& path : shape.marks) {
        if (holds(bytes, path)) {
            mark = path;
            break;
        }
    }
    // None of the paths has its messages in place, so the first is used and appendPath creates
    // them.
    if (mark.empty() && !shape.marks.empty())
        mark = shape.marks.front();
    // The marker tells what is kept with this entry's texts, which a first pass over them finds.
    const qsizetype before = m_kept;
    m_kept += std::min(E, left());
    bool marked = false;
    std::string scratch;
    keepCut(bytes, shape, {}, marked, scratch);
    m_marker = Orrery::DataBound::marker(m_kept, m_total).toStdString();
    // Back to the same starting charge as the first pass, so that the second cuts each text at the
    // same place and the count in the marker stays true.
    m_kept = before + std::min(E, m_max - before);
    marked = false;
    keepCut(bytes, shape, mark, marked, out);
    // The marked text was absent. Appending the path at the end works because protobuf merges a
    // repeated occurrence of a singular message field into the earlier one.
    if (!marked && !mark.empty())
        appendPath(out, mark, m_marker);
    m_past = true;
}

// Texts use up the bound in wire order, and those after it runs out stay as empty fields. The mark
// is the rest of the path as seen from this message; marked tells the caller that the marker was
// placed.
void WireCutter::keepCut(std::string_view bytes, const WireShape& shape, std::span<const uint32_t> mark, bool& marked,
                         std::string& out)
{
    WireReader reader(bytes);
    Field f;
    while (reader.next(f)) {
        const WireShape::Field* known = shape.find(f.number, f.type);
        // What the message does not know is left out with the entries the entry holds.
        if (!known)
            continue;
        switch (known->kind) {
        case WireShape::Scalar:
        case WireShape::Scalars:
        case WireShape::Skipped:
            out.append(f.raw);
            break;
        case WireShape::Numbers: {
            std::string inner;
            appendKnown(f.bytes, *known->shape, inner);
            WireReader::appendBytes(out, f.number, inner);
            break;
        }
        case WireShape::Text: {
            std::string text(fitting(f.bytes));
            if (mark.size() == 1 && mark.front() == f.number) {
                text += m_marker;
                marked = true;
            }
            WireReader::appendBytes(out, f.number, text);
            break;
        }
        case WireShape::Child: {
            // Only a child on the path receives the remaining path. With {3, 1}, child 3 sees {1}
            // and marks its text 1, while a text 1 in another child stays unmarked.
            const bool on_path = mark.size() > 1 && mark.front() == f.number;
            std::string inner;
            keepCut(f.bytes, *known->shape, on_path ? mark.subspan(1) : std::span<const uint32_t>(), marked, inner);
            WireReader::appendBytes(out, f.number, inner);
            break;
        }
        case WireShape::Entries:
        case WireShape::TextEntries:
            break;
        }
    }
}

WireCutter::Result WireCutter::cut(std::string_view bytes, const WireShape& shape, std::string& out)
{
    Chars root;
    WireWalk walk(m_max);
    if (!walk.walk(bytes, shape, root))
        return Result::Malformed;
    m_total = E + root.own + root.nested;
    m_cost = walk.cost();
    if (m_total <= m_max) {
        m_kept = m_total;
        // Whole means the caller can parse the original bytes without a copy. A message within the
        // bound that has unknown fields is still rewritten, and reported as Cut.
        if (!root.unknown)
            return Result::Whole;
        out.clear();
        appendKnown(bytes, shape, out);
        return Result::Cut;
    }
    out.clear();
    // If even the root's own characters exceed the bound, the root is treated as a cut entry and
    // loses all its entries; otherwise its own part is charged first and the entries share the
    // remainder.
    if (E + root.own > m_max) {
        cutEntry(bytes, shape, out);
    } else {
        m_kept = E + root.own;
        keep(bytes, shape, 0, out);
    }
    return Result::Cut;
}

bool WireCutter::parseAs(google::protobuf::Message& message, Result result, std::string_view bytes, std::string_view copy)
{
    switch (result) {
    case Result::Whole:
        break;
    case Result::Cut:
        bytes = copy;
        break;
    case Result::Malformed:
        return false;
    }
    // ParseFromArray takes its size as an int, so a larger buffer has to be refused before the
    // cast.
    if (bytes.size() > std::size_t(INT_MAX))
        return false;
    return message.ParseFromArray(bytes.data(), int(bytes.size()));
}

bool WireCutter::parse(google::protobuf::Message& message, std::string_view bytes, const WireShape& shape,
                       qsizetype max_chars)
{
    WireCutter cutter(max_chars);
    std::string copy;
    const Result result = cutter.cut(bytes, shape, copy);
    return parseAs(message, result, bytes, copy);
}

} // namespace orrery::data
