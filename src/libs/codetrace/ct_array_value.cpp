/*
 * Decodes an array value from a dump's payload into key and value pairs, and writes it out again
 * as text, JSON or a debug print. read() resets and fills the fields that the three writers rely
 * on: m_isList chooses between a JSON array and a JSON object, and m_cut adds the ellipsis or the
 * "cut" flag. Keys and values are themselves read through Value, one depth further down.
 */
#include "ct_array_value.h"

#include "ct_cursor.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTextStream>
#include <QVarLengthArray>

#include <iterator>

namespace CT {

ArrayValue ArrayValue::cutPlaceholder()
{
    ArrayValue a;
    a.m_cut = true;
    return a;
}

bool ArrayValue::read(const File::Iterator& it, Cursor& pos, Storage* storage, int depth)
{
    m_cut = false;
    m_isList = true;
    m_pairs.clear();
    // The announced count, kept as read: it includes a cut marker and can exceed the pairs held. A
    // negative one leaves the list empty.
    m_count = pos.i32();
    int64_t expected = 0;
    // The count only says how often to try: every pair takes at least two bytes of the payload, so
    // a hostile count ends with the payload, and nothing is reserved for it. The pairs gather on
    // the stack and the list is made once, of the size read.
    QVarLengthArray<Pair, 8> pairs;
    for (int32_t i = 0; i < m_count && !pos.failed(); ++i) {
        Value key;
        Value value;
        key.read(it, pos, storage, depth + 1);
        value.read(it, pos, storage, depth + 1);
        if (pos.failed())
            break;
        // Pairs behind the marker are still decoded, then dropped, so that pos ends up behind the
        // whole array for whatever the caller reads next.
        if (m_cut)
            continue;
        // The marker stands in the key's place. It skips the list check below, so a cut list still
        // counts as a list.
        if (key.type() == Value::String && key.string()->equals("**CUT**")) {
            m_cut = true;
            continue;
        }
        // Keys 0, 1, 2 keep the list; with 0, 2 the second key misses the expected 1 and the array
        // stays a map for good.
        if (m_isList) {
            if (key.type() == Value::Long && key.toLong() == expected)
                ++expected;
            else
                m_isList = false;
        }
        // A nested array that was cut arrives as this string; the placeholder makes it print as
        // "array(...)" instead of as text.
        if (value.type() == Value::String && value.string()->equals("**CUT**"))
            value = Value(cutPlaceholder());
        pairs.append(Pair(std::move(key), std::move(value)));
    }
    m_pairs = QList<Pair>(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    // On failure the pairs read so far are kept.
    return !pos.failed();
}

QString ArrayValue::toString() const
{
    QString s = QStringLiteral("array(");
    bool first = true;
    for (const Pair& p : m_pairs) {
        // One arg() call with all three texts, so a "%1" inside a key or value is not replaced in
        // turn.
        s += QStringLiteral("%1%2 => %3")
                 .arg(first ? QString() : QStringLiteral(", "), p.first.toString(true), p.second.toString(true));
        first = false;
    }
    if (m_cut)
        s += QStringLiteral("%1%2").arg(m_pairs.isEmpty() ? QString() : QStringLiteral(", "), QStringLiteral("..."));
    s += QLatin1Char(')');
    return s;
}

QJsonValue ArrayValue::toJson() const
{
    QJsonObject o;
    if (m_cut)
        o.insert(QStringLiteral("cut"), true);
    if (m_isList) {
        QJsonArray list;
        for (const Pair& p : m_pairs)
            list.append(p.second.toJson());
        o.insert(QStringLiteral("array"), list);
    } else {
        QJsonObject map;
        // Keys that give the same text collapse into one member, and the last one wins.
        for (const Pair& p : m_pairs)
            map.insert(p.first.toString(true), p.second.toJson());
        o.insert(QStringLiteral("array"), map);
    }
    return o;
}

QTextStream& ArrayValue::print(QTextStream& out) const
{
    out << "array[" << m_count << "]:[";
    bool first = true;
    for (const Pair& p : m_pairs) {
        if (!first)
            out << ", ";
        first = false;
        p.first.print(out);
        out << " => ";
        p.second.print(out);
    }
    if (m_cut) {
        if (!m_pairs.isEmpty())
            out << ", ";
        out << "...";
    }
    return out << "]";
}

QTextStream& operator<<(QTextStream& out, const ArrayValue& a)
{
    return a.print(out);
}

} // namespace CT
