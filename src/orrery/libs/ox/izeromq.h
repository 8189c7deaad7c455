#pragma once
// The node link's registry of legacy message handlers: another plug-in serves a range of legacy
// message types. Registered as "IZeroMQ" by the node link.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Orrery {
class Message; // the legacy frame of the node protocol, defined by the node link
}

namespace VornPHPX {

class OX_EXPORT IZeroMQ : public QObject
{
    Q_OBJECT
public:
    // Runs on the node link's worker thread with the received frame; returns the reply, or null
    // to leave the answer to the node link.
    using Handler = std::function<std::unique_ptr<Orrery::Message>(Orrery::Message&& message)>;

    using QObject::QObject;

    // first..last is an inclusive range of legacy message types; refused when the name is taken
    // or the range overlaps a registered one.
    virtual bool registerHandler(const QString& name, quint16 firstType, quint16 lastType, Handler handler) = 0;
    virtual bool unregisterHandler(const QString& name) = 0;
};

} // namespace VornPHPX

#define VornPHPX_IZeroMQ_iid ORRERY_IID_PREFIX "VornPHPX.IZeroMQ/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IZeroMQ, VornPHPX_IZeroMQ_iid)
