#pragma once
// The registry of legacy message handlers ("IZeroMQ"): another plug-in serves a range of legacy
// message types, and the socket worker hands it every frame of those types it does not serve itself.

#include "izeromq.h"
#include <ox_legacy_message.h>

#include <QList>
#include <QMap>
#include <QReadWriteLock>

#include <memory>

namespace ZMQ {

class ZeroMQ : public VornPHPX::IZeroMQ {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IZeroMQ)
public:
    struct Handler {
        QString name;
        quint16 first = 0;
        quint16 last = 0;
        VornPHPX::IZeroMQ::Handler function;

        bool covers(int type) const { return first <= type && type <= last; }
    };

    explicit ZeroMQ(QObject* parent = nullptr) : VornPHPX::IZeroMQ(parent) {}

    bool registerHandler(const QString& name, quint16 firstType, quint16 lastType,
                         VornPHPX::IZeroMQ::Handler handler) override;
    bool unregisterHandler(const QString& name) override;

    // Worker thread: the reply of the first handler (in registration order) covering the frame's
    // type; null when none covers it or the handler gave none.
    std::unique_ptr<Orrery::Message> dispatch(Orrery::Message&& frame);

private:
    QReadWriteLock m_lock;
    QList<std::shared_ptr<Handler>> m_handlers;
    QMap<QString, std::shared_ptr<Handler>> m_byName;
};

} // namespace ZMQ
