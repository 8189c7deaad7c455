#pragma once
// The exceptions of the database library. They derive from VException, so a boundary that catches
// VException also catches every database failure.

#include "vdb_export.h"

#include <QString>

#include <string>
#include <vexception.h>

class QSqlError;

namespace VDb {

class VDB_EXPORT Exception : public VException
{
public:
    // From a database error: what() is the error's text; file and line go to VException's text and code.
    Exception(const QSqlError& error, const char* file = nullptr, int line = 0);

    // From a message already formatted by the thrower.
    explicit Exception(const std::string& message) : VException(message) {}
    explicit Exception(const char* message) : VException(std::string(message ? message : "")) {}
    explicit Exception(const QString& message) : VException(message.toStdString()) {}

    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override;

    // QSqlError::ErrorType of the error; 0 for a message.
    int error_type() const noexcept { return m_error_type; }
    const QString& driver_text() const noexcept { return m_driver_text; }
    const QString& native_error_code() const noexcept { return m_native_error_code; }

private:
    int m_error_type = 0;
    QString m_driver_text;
    QString m_native_error_code;
};

// A failure that says nothing about the work itself: the same work may succeed when it runs again
// (the connection was lost, the server chose it as a deadlock's victim). A storage thread runs such
// work again as a whole and never takes it as a loss, deletes a file for it or drops an item for it
// while the daemon runs. Every other VDb::Exception is final: the item failed on its own.
class VDB_EXPORT Retryable : public Exception
{
public:
    using Exception::Exception;
    Retryable(const Retryable&) = default;
    Retryable& operator=(const Retryable&) = default;
    ~Retryable() override;
};

// The server could not be reached, or the connection broke under the statement: the work did not
// fail for what it holds, and may succeed once the connection is back. The connection is closed and
// reopens, with its statements prepared anew, at its next use; a transaction in progress is gone.
// Thrown by a COMMIT too, whose work the server may or may not have kept.
class VDB_EXPORT ConnectionLost : public Retryable
{
public:
    using Retryable::Retryable;
    ConnectionLost(const ConnectionLost&) = default;
    ConnectionLost& operator=(const ConnectionLost&) = default;
    ~ConnectionLost() override;
};

// The server rolled the transaction back to break a deadlock (or a lock wait timed out): the
// connection is still open, the transaction is gone, and running the same work again may succeed.
class VDB_EXPORT Deadlock : public Retryable
{
public:
    using Retryable::Retryable;
    Deadlock(const Deadlock&) = default;
    Deadlock& operator=(const Deadlock&) = default;
    ~Deadlock() override;
};

} // namespace VDb
