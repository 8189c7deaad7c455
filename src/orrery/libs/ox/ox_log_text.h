#pragma once
// Outside text (a peer's name or host, a client's method or line, a directory's answer) as it may
// enter a log line: only a short prefix, with control characters, CR, LF, backslashes and quotes
// written as escapes, so that no peer can write lines of its own or flood the log with its text.

#include "ox_export.h"

#include <QByteArrayView>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Orrery {

// The bound of the prefix: LOG_TEXT_BYTES, declared with log_text in ox_utils.h.
inline constexpr std::size_t QUOTED_TEXT_BYTES = 256;

// The text in single quotes, escaped; when it is longer than `max_bytes`, its first `max_bytes`
// (whole characters) and its full length: 'mmmm…' (65,536 bytes).
OX_EXPORT std::string quoted(QByteArrayView text, std::size_t max_bytes = QUOTED_TEXT_BYTES);
OX_EXPORT std::string quoted(QStringView text, std::size_t max_bytes = QUOTED_TEXT_BYTES);

// log_text (ox_utils.h) is the same escaping without the quotes, for names that a line shows in
// quotes of its own (local://'admin'): mmmm...(65536 bytes). Both are defined in ox_log_text.cpp.

// A count as the log tells it: 65,536.
OX_EXPORT std::string grouped(std::int64_t count);

} // namespace Orrery
