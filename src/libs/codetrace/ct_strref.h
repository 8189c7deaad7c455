#pragma once
// Text inside a loaded dump, referred to in place: a NUL-terminated string of ADD DATA, or a
// counted string of a payload that the producer may have cut.

#include "ct_file.h"

#include <QJsonValue>
#include <QString>

#include <cstdint>

class QTextStream;

namespace CT {

class Cursor;

class StrRef
{
public:
    StrRef() = default;
    // A NUL-terminated string; the scan stops at the end of its part. Null location: length 0.
    StrRef(const char* location, const char* end);
    StrRef(const char* data, int32_t len, int32_t orig) : m_data(data), m_len(len), m_orig(orig) {}
    StrRef(const StrRef&) = default;
    StrRef& operator=(const StrRef&) = default;
    StrRef(StrRef&& other) noexcept;
    StrRef& operator=(StrRef&& other) noexcept;

    // Reads a 64-bit ADD DATA reference and takes the NUL-terminated string it names.
    static StrRef fromReference(const File::Iterator& it, Cursor& pos);

    // Reads a counted string and moves past it; a malformed one fails the cursor.
    bool read(const File::Iterator& it, Cursor& pos);

    // Reads a 64-bit length L and, when L is not 0, the NUL-terminated text of L bytes after it and
    // moves past its NUL; L = 0 leaves a default reference.
    static StrRef readSized(Cursor& pos);

    const char* data() const { return m_data; }
    int32_t len() const { return m_len; }
    int32_t orig() const { return m_orig; }
    bool isCut() const { return m_len < m_orig; }
    // Data set, first byte not NUL and a length.
    bool hasText() const { return m_data != nullptr && m_len > 0 && m_data[0] != '\0'; }
    // The bytes (without cut mark) are exactly the text.
    bool equals(const char* text) const;

    // The bytes as UTF-8 text, without the cut mark.
    QString plainText() const;
    // The same with "**CUT**" appended when the producer cut the text.
    QString toQString() const;
    QString escaped() const;
    QTextStream& print(QTextStream& out) const;
    QJsonValue toJson() const;

private:
    const char* m_data = nullptr;
    int32_t m_len = -1;
    int32_t m_orig = -1;
};

QTextStream& operator<<(QTextStream& out, const StrRef& s);

} // namespace CT
