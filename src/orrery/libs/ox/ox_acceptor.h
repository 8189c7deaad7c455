#pragma once
// Accepting the connections of a listening socket, in place of the Qt servers' own accepting. When
// the process runs out of descriptors (or the kernel out of buffers), accept fails until something is
// closed: Qt's servers then either spin on the failing call or stop accepting for good. This one
// pauses for a second, tries again, and keeps doing so until connections come in again. A listener
// that follows the daemon's memory limit also pauses while the daemon is past its soft limit: new
// connections then wait in the kernel like the input of the connections there are.

#include "ox_export.h"
#include "ox_memory_limit.h"

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;

namespace VornPHPX {

class OX_EXPORT Acceptor : public QObject
{
    Q_OBJECT
public:
    static constexpr int RETRY_MS = 1000;

    // Takes a listening descriptor that stays its owner's; the name is the listener as log lines show
    // it. Starts paused.
    Acceptor(qintptr listening, const QString& name, QObject* parent = nullptr);
    ~Acceptor() override;

    void set_accepting(bool on);
    bool accepting() const { return m_accepting; }
    // From now on, accepts nothing while the daemon is past its soft memory limit.
    void follow_memory_limit();

signals:
    // A new connection: the receiver owns the descriptor, and closes it to refuse the connection.
    void accepted(qintptr descriptor);

private:
    void accept_pending();
    void update_notifier();

    qintptr m_listening;
    QString m_name;
    QSocketNotifier* m_notifier;
    QTimer* m_retry;
    bool m_accepting = false;
    bool m_failing = false; // one warning per run of failures, and one line when it ends
    std::unique_ptr<Orrery::MemoryLimit::Input> m_memory_input;
};

} // namespace VornPHPX
