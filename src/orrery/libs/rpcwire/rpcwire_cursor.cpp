/*
 * Packs a run of 64-bit integers into base64url text and unpacks it again. Each value takes eight
 * bytes in a fixed byte order, so the text does not depend on the host. decode gives nullopt, not
 * a partial list, when the bytes do not divide into whole values or their number differs from the
 * one expected.
 */
#include "rpcwire_cursor.h"

#include <QtEndian>

#include <VUtils.h>
#include <cstring>

namespace RpcWire::Cursor {

QString encode(std::span<const qint64> values)
{
    if (values.empty())
        return {};
    std::vector<unsigned char> bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i)
        qToLittleEndian<qint64>(values[i], bytes.data() + i * 8);
    return QString::fromStdString(VUtils::base64urlEncode(bytes.data(), bytes.size()));
}

std::optional<std::vector<qint64>> decode(const QString& cursor, int count)
{
    if (count < -1)
        return std::nullopt;
    // Mirrors encode, which writes no values as an empty text.
    if (count == 0) {
        if (cursor.isEmpty())
            return std::vector<qint64>{};
        return std::nullopt;
    }
    if (cursor.isEmpty())
        return std::nullopt;

    const QByteArray text = cursor.toUtf8();
    size_t capacity = 0;
    if (count == -1) {
        // Decoded bytes are fewer than the characters they came from, so the text's length rounded
        // up to eight is enough.
        capacity = (size_t(text.size()) + 7) / 8 * 8;
    } else {
        capacity = size_t(count) * 8;
        // Six bits per character: a text too short for count values cannot match, so a large count
        // never costs a large buffer.
        if (capacity > size_t(text.size()) * 6 / 8)
            return std::nullopt;
    }

    std::vector<unsigned char> buffer(capacity, 0);
    const int64_t decoded =
        VUtils::base64urlDecode(std::string_view(text.constData(), size_t(text.size())), buffer.data(), buffer.size());
    if (decoded < 0 || decoded % 8 != 0)
        return std::nullopt;
    if (count == -1 && decoded == 0)
        return std::nullopt;
    if (count > 0 && size_t(decoded) != capacity)
        return std::nullopt;

    std::vector<qint64> values(size_t(decoded) / 8);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = qFromLittleEndian<qint64>(buffer.data() + i * 8);
    return values;
}

} // namespace RpcWire::Cursor
