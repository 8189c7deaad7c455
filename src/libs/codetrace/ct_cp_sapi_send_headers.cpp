/*
 * Reads and prints the sending of the headers: a signed 32-bit response code, then the status
 * line.
 */
#include "ct_cp_sapi_send_headers.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

SapiSendHeaders::SapiSendHeaders(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_responseCode = pos.i32();
    // The string is taken from the cursor alone, without the iterator.
    m_statusLine = StrRef::readSized(pos);
    finish(pos);
}

QTextStream& SapiSendHeaders::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tHTTP_RESPONSE_CODE: " << m_responseCode << "\n";
    // Without text the whole line is left out.
    if (m_statusLine.hasText())
        out << "\tHTTP_STATUS_LINE: " << m_statusLine.toQString() << "\n";
    return out;
}

} // namespace CT::Checkpoint
