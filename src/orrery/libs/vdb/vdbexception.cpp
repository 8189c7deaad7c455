/*
 * Copies type, driver text and native code out of a QSqlError, so that the exception keeps them
 * after the error object itself is gone.
 */
#include "vdbexception.h"

#include <QSqlError>

namespace VDb {

Exception::Exception(const QSqlError& error, const char* file, int line)
    : VException(error.text().toStdString(), file, line),
      m_error_type(int(error.type())),
      m_driver_text(error.driverText()),
      m_native_error_code(error.nativeErrorCode())
{
}

Exception::~Exception() = default;

Retryable::~Retryable() = default;
ConnectionLost::~ConnectionLost() = default;
Deadlock::~Deadlock() = default;

} // namespace VDb
