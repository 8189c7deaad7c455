#pragma once
// The job queue's exception: a message and the kind of failure, which the front ends turn into
// their error codes.

#include <vexception.h>

#include <QtGlobal>

#include <string>

namespace JQ {

class Exception : public VException
{
public:
    enum Kind : quint8 {
        InvalidArgument = 1, // a bad parameter or attribute, an unknown queue or job, a name in use
        OperationFailed = 4, // a database failure, a queue in the wrong state, a limit reached
    };

    Exception(const std::string& message, quint8 kind) : VException(message), m_kind(kind) {}

    quint8 kind() const noexcept { return m_kind; }

private:
    quint8 m_kind;
};

} // namespace JQ
