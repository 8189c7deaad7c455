#pragma once
// Shared pieces of the LDAP tests: the test directory that tests/services/start.sh runs (its
// URLs, base, service account and CA files from ORRERY_TEST_LDAP_*; the people and groups of
// tests/services/ldap_tree.ldif), and fake directories on loopback: one that accepts connections
// and never answers, and one that refuses StartTLS and records every byte it receives.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <ostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Texts shown as text in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace LdapTest {

struct Directory {
    QString url;   // ldap://, StartTLS
    QString ldaps; // ldaps://
    QString ldapi; // the local socket
    QString base;
    QString service_dn;
    QString service_password;
    QString ca_file;
    QString other_ca_file; // a CA that signed nothing of the directory's

    bool available() const { return !url.isEmpty(); }
    QString person(const QString& rdn) const { return rdn + QStringLiteral(",ou=people,") + base; }
    QString group(const QString& cn) const { return QStringLiteral("cn=%1,ou=groups,").arg(cn) + base; }

    static Directory fromEnvironment()
    {
        const auto env = [](const char* name) { return qEnvironmentVariable(name); };
        return {env("ORRERY_TEST_LDAP_URL"),          env("ORRERY_TEST_LDAP_LDAPS_URL"),
                env("ORRERY_TEST_LDAP_LDAPI_URL"),    env("ORRERY_TEST_LDAP_BASE"),
                env("ORRERY_TEST_LDAP_SERVICE_DN"),   env("ORRERY_TEST_LDAP_SERVICE_PASSWORD"),
                env("ORRERY_TEST_LDAP_CA_FILE"),      env("ORRERY_TEST_LDAP_OTHER_CA_FILE")};
    }
};

constexpr const char* NO_DIRECTORY = "no test directory (see tests/services/start.sh)";

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the connections, and
// whatever a client sends stays unanswered.
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    quint16 port() const { return m_port; }
    QString url(const char* scheme = "ldap") const { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_port); }

protected:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A directory that answers every request (StartTLS) with "unavailable" (52) and records what each
// client sends until it hangs up.
class StartTlsRefuser : public SilentListener
{
public:
    StartTlsRefuser()
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~StartTlsRefuser()
    {
        m_stop = true;
        m_thread.join();
    }

    // Every byte received so far, of every connection.
    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    int connections() const { return m_connections; }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            ++m_connections;
            talk(client);
            ::close(client);
        }
    }

    void talk(int client)
    {
        QByteArray pending;
        while (!m_stop) {
            pollfd p{client, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0)
                return;
            if (ready == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(client, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(buffer, n);
            }
            pending.append(buffer, n);
            while (const qsizetype used = answer(client, pending))
                pending.remove(0, used);
        }
    }

    // Answers the first complete message of `pending` with an ExtendedResponse "unavailable" (52)
    // under its message id; the bytes it took, 0 while the message is incomplete.
    static qsizetype answer(int client, const QByteArray& pending)
    {
        if (pending.size() < 2 || quint8(pending[0]) != 0x30)
            return 0;
        const int length_bytes = (quint8(pending[1]) & 0x80) ? (quint8(pending[1]) & 0x7f) : 0;
        qsizetype length = length_bytes ? 0 : quint8(pending[1]);
        for (int i = 0; i < length_bytes && 2 + i < pending.size(); ++i)
            length = (length << 8) | quint8(pending[2 + i]);
        const qsizetype at = 2 + length_bytes;
        if (pending.size() < at + length || pending[at] != 0x02)
            return 0;
        // messageID as sent, then [APPLICATION 24] { resultCode 52, matchedDN "", diagnosticMessage "" }.
        const QByteArray body =
            pending.mid(at, 2 + quint8(pending[at + 1])) + QByteArray::fromHex("78070a013404000400");
        const QByteArray reply = QByteArray(1, char(0x30)) + QByteArray(1, char(body.size())) + body;
        if (::write(client, reply.constData(), size_t(reply.size())) != reply.size())
            return 0;
        return at + length;
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    QByteArray m_received;
};

} // namespace LdapTest
