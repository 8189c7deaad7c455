#pragma once
// The base of the JSON-RPC wrapper objects that modules register by name; commands fetch them with
// Module::interface and cast them with qobject_cast.

#include <QObject>

namespace OrreryCtl {

class Interface : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
};

} // namespace OrreryCtl
