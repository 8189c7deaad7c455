#pragma once
// The base of the JSON-RPC wrapper objects that modules register by name; commands fetch them with
// Module::interface and cast them with qobject_cast.

#include "orreryctl_command.h"
#include "orreryctl_module.h"

#include <VLogger.h>

#include <QObject>

namespace OrreryCtl {

class Interface : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
};

// The object that the command's module registered under `name`, as a T; null, with "Failed to get
// the '{label}' interface" logged at error level, when there is none or it is no T.
template <class T> T* interface_of(const Command& command, const QString& name, const char* label)
{
    T* object = qobject_cast<T*>(command.module()->interface(name));
    if (!object)
        VLOG(VLogger::Error, "Failed to get the '{}' interface", label);
    return object;
}

} // namespace OrreryCtl
