#pragma once
// Permission texts of the access commands: an optional "+" (add bits) or "-" (remove
// bits), then one octal digit 0 to 7 or any of the letters r (4), w (2), x (1).

#include <QString>

#include <optional>

namespace OrreryCtl {

inline constexpr quint32 PERMISSION_READ = 4;
inline constexpr quint32 PERMISSION_WRITE = 2;
inline constexpr quint32 PERMISSION_EXECUTE = 1;

// The mask a permission text names (the operator is not part of it); no value when it is invalid.
std::optional<quint32> parse_permissions(const QString& permission_text);

// "r", "w", "x" for the bits 4, 2, 1, in that order; other bits are ignored.
QString permissions_text(quint32 mask);

} // namespace OrreryCtl
