#pragma once
// SQLite hands texts over as UTF-16 through a conversion of its own that turns the noncharacters
// U+FFFE and U+FFFF into U+FFFD, and Qt's driver reads every text that way. A text holding one of
// them is therefore stored as the blob of its UTF-8, which SQLite's text columns keep as it is (LIKE
// reads it as text), and a blob read from a column declared as text is that text again.

#include <QByteArray>
#include <QString>

#include <cstring>
#include <string_view>

namespace VDb::Priv {

// Whether the UTF-8 holds U+FFFE or U+FFFF (EF BF BE, EF BF BF).
inline bool sqlite_would_replace(std::string_view utf8)
{
    const char* at = utf8.data();
    const char* const end = at + utf8.size();
    while (end - at >= 3) {
        const void* found = std::memchr(at, 0xEF, std::size_t(end - at - 2));
        if (!found)
            return false;
        at = static_cast<const char*>(found);
        if (static_cast<unsigned char>(at[1]) == 0xBF && (static_cast<unsigned char>(at[2]) & 0xFE) == 0xBE)
            return true;
        ++at;
    }
    return false;
}

inline bool sqlite_would_replace(const QString& text)
{
    for (const QChar c : text) {
        if ((c.unicode() & 0xFFFE) == 0xFFFE)
            return true;
    }
    return false;
}

// SQLite's rule for a column of text affinity: its declared type holds CHAR, CLOB or TEXT.
inline bool declared_as_text(const char* declared)
{
    if (!declared)
        return false;
    const QByteArray type = QByteArray(declared).toUpper();
    return type.contains("CHAR") || type.contains("CLOB") || type.contains("TEXT");
}

} // namespace VDb::Priv
