#pragma once
// A failure that a JSON-RPC handler answers as an error reply: the message and the code reach the
// client unchanged. Header only; users also link libox, whose root exception this is.

#include <vexception.h>

#include <QString>

namespace RpcWire {

class Exception : public VException
{
public:
    Exception(int code, const QString& message) : VException(message.toStdString(), nullptr, code) {}

    QString message() const { return QString::fromStdString(what()); }
};

} // namespace RpcWire
