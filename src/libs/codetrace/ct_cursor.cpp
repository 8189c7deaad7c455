/*
 * Checked reads of bytes and numbers from a bounded range, all going through take(). It either
 * advances the position or marks the cursor failed, and later reads then give zero, so a caller
 * can read several fields in a row and test failed() once.
 */
#include "ct_cursor.h"

#include <QtEndian>

#include <cstring>

namespace CT {

const char* Cursor::take(size_t n)
{
    if (m_failed)
        return nullptr;
    if (n > left() || (m_pos == nullptr && n > 0)) {
        m_failed = true;
        return nullptr;
    }
    const char* at = m_pos;
    if (n > 0)
        m_pos += n;
    return at;
}

template <typename T> T Cursor::number()
{
    // The address may be unaligned; Qt's endian readers accept that.
    const char* at = take(sizeof(T));
    if (at == nullptr)
        return T(0);
    return m_swapped ? qFromBigEndian<T>(at) : qFromLittleEndian<T>(at);
}

uint8_t Cursor::u8()
{
    const char* at = take(1);
    return at ? uint8_t(*at) : 0;
}

int32_t Cursor::i32()
{
    return number<qint32>();
}

uint32_t Cursor::u32()
{
    return number<quint32>();
}

int64_t Cursor::i64()
{
    return number<qint64>();
}

uint64_t Cursor::u64()
{
    return number<quint64>();
}

double Cursor::f64()
{
    const quint64 bits = number<quint64>();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace CT
