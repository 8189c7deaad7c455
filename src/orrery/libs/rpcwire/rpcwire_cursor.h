#pragma once
// The opaque paging cursor of list methods: 64-bit values end to end, little-endian, as base64url.
// It carries no count or check value; the caller knows how many values to expect.

#include "rpcwire_export.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <span>
#include <vector>

namespace RpcWire::Cursor {

RPCWIRE_EXPORT QString encode(std::span<const qint64> values);

// count: the number of values expected, or -1 for any number. Padded and unpadded text is read.
RPCWIRE_EXPORT std::optional<std::vector<qint64>> decode(const QString& cursor, int count);

} // namespace RpcWire::Cursor
