#pragma once
// The job queue's exception: a message and the kind of failure, which the API turns into its
// error code (an invalid argument or a missing record, or a database failure).

#include <vexception.h>

#include <QtGlobal>

#include <string>

namespace JQ {

class Exception : public VException
{
public:
    enum Kind : quint8 {
        InvalidArgument = 1, // a bad attribute, or a queue, job or task that does not exist
        Database = 4,        // a database failure or an unreadable stored row
    };

    Exception(const std::string& message, quint8 kind) : VException(message), m_kind(kind) {}

    quint8 kind() const noexcept { return m_kind; }

private:
    quint8 m_kind;
};

} // namespace JQ
