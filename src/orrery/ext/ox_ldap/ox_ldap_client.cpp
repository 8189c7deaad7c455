#include "ox_ldap_client.h"

#include <ox_utils.h>

#include <VLogger.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <ldap.h>
#include <sys/socket.h>

namespace VLdap {

namespace {

constexpr const char* k_no_session = "LDAP session not initialized";
// What an empty DN or password would turn into on the server: an anonymous or unauthenticated
// bind, which succeeds without proving anything.
constexpr const char* k_empty_credentials = "Invalid credentials";

void check(int rc)
{
    if (rc != LDAP_SUCCESS)
        throw RuntimeError(rc);
}

// The library's string option of its global configuration (ldap.conf, LDAPTLS_*), copied to the
// connection: a connection's own TLS context starts without the global file names.
void inherit_string_option(LDAP* ld, int option)
{
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value)
        return;
    const int rc = ldap_set_option(ld, option, value);
    ldap_memfree(value);
    check(rc);
}

bool on_local_socket(LDAP* ld)
{
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
        return false;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// The library's own account of the last failure (a TLS reason, say), for the debug log.
std::string diagnostic(LDAP* ld)
{
    char* text = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != LDAP_OPT_SUCCESS || !text)
        return {};
    std::string result = Orrery::log_text(QByteArrayView(text, qsizetype(std::strlen(text))));
    ldap_memfree(text);
    return result;
}

} // namespace

RuntimeError::RuntimeError(int code) : std::runtime_error(ldap_err2string(code)), m_code(code) {}

RuntimeError::RuntimeError(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}

namespace Ber {

Value::Value(std::string_view bytes)
{
    auto* value = static_cast<berval*>(ber_memcalloc(1, sizeof(berval)));
    if (!value)
        throw std::bad_alloc();
    m_value.reset(value, [](berval* v) { ber_bvfree(v); });
    const std::size_t length = ::strnlen(bytes.data(), bytes.size());
    if (length == 0)
        return;
    value->bv_val = ber_strndup(bytes.data(), length);
    if (!value->bv_val)
        throw std::bad_alloc();
    value->bv_len = length;
}

std::string_view ValueRef::bytes() const
{
    if (!m_value || !m_value->bv_val)
        return {};
    return {m_value->bv_val, m_value->bv_len};
}

Varray::Varray(berval** values)
{
    if (values)
        m_values.reset(values, [](berval** v) { ldap_value_free_len(v); });
}

std::size_t Varray::size() const
{
    return m_values ? std::size_t(ldap_count_values_len(m_values.get())) : 0;
}

std::vector<ValueRef> Varray::values() const
{
    std::vector<ValueRef> list;
    if (m_values)
        for (berval** v = m_values.get(); *v; ++v)
            list.emplace_back(m_values, *v);
    return list;
}

} // namespace Ber

String::String(char* text)
{
    if (text)
        m_text.reset(text, [](char* t) { ldap_memfree(t); });
}

QString String::toString() const
{
    return m_text ? QString::fromUtf8(m_text.get()) : QString();
}

namespace {

// With a network time-out the library runs a TLS handshake (of ldaps://, or after StartTLS) on a
// non-blocking socket and spins on "try again" while the server is silent. Once the socket is
// connected the time-out has done its work: without it the handshake blocks, and the deadline
// below ends it.
void allow_blocking_handshake(LDAP* ld)
{
    const timeval none{-1, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &none);
}

} // namespace

struct Connection::Handle {
    explicit Handle(LDAP* handle) : ld(handle) {}
    ~Handle() { ldap_destroy(ld); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The library tells the connection's socket as soon as it is connected, and again right
    // before it closes it, so that a deadline never touches a descriptor that was reused.
    static int socket_opened(LDAP* ld, Sockbuf* sb, LDAPURLDesc* server, sockaddr*, ldap_conncb* ctx)
    {
        auto* self = static_cast<Handle*>(ctx->lc_arg);
        ber_socket_t fd = -1;
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
        // The last server of the list: no further connect follows.
        if (!server->lud_next)
            allow_blocking_handshake(ld);
        const std::lock_guard<std::mutex> lock(self->socket_mutex);
        self->socket = fd;
        return 0;
    }
    static void socket_closing(LDAP*, Sockbuf*, ldap_conncb* ctx)
    {
        auto* self = static_cast<Handle*>(ctx->lc_arg);

        const std::lock_guard<std::mutex> lock(self->socket_mutex);
        self->socket = -1;
    }

    // Ends the reading of a connection that is still open: a blocked read returns at once.
    void stop_reading()
    {
        const std::lock_guard<std::mutex> lock(socket_mutex);
        if (socket >= 0)
            ::shutdown(socket, SHUT_RD);
    }

    // Runs one library call that talks to the server; a failure that is the library's own (no
    // answer came) records how long the call waited.
    template <typename Call>
    int talk(Call call)
    {
        const auto begun = std::chrono::steady_clock::now();
        const int rc = call();
        if (rc < 0)
            unanswered_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                                .count();
        return rc;
    }

    LDAP* ld;
    bool secured = false;
    qint64 unanswered_ms = 0;
    std::mutex socket_mutex;
    int socket = -1;
    ldap_conncb socket_watch{&Handle::socket_opened, &Handle::socket_closing, this};
};

namespace {

// The TLS handshake (of ldaps://, or after StartTLS) waits for the server without a limit of the
// library's: past the deadline the connection's reading is shut down, which fails the handshake.
class Deadline
{
public:
    Deadline(Connection::Handle& handle, std::chrono::seconds limit)
        : m_thread([this, &handle, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done_signal.wait_for(lock, limit, [this] { return m_done; }))
                  handle.stop_reading();
          })
    {
    }
    ~Deadline()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_done_signal.notify_one();
        m_thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done_signal;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

Connection::Connection(const QString& url)
{
    LDAP* ld = nullptr;
    const int rc = ldap_initialize(&ld, url.toUtf8().constData());
    if (rc != LDAP_SUCCESS) {
        if (ld)
            ldap_destroy(ld);
        throw RuntimeError(rc);
    }
    try {
        m_handle = std::make_shared<Handle>(ld);
    } catch (...) {
        ldap_destroy(ld);
        throw;
    }

    const int version = LDAP_VERSION3;
    check(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version));
    check(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF));

    // A directory that accepts the connection and then stays silent fails the login in seconds.
    const timeval network{NETWORK_TIMEOUT_SECONDS, 0};
    check(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network));
    const timeval operation{OPERATION_TIMEOUT_SECONDS, 0};
    check(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation));
    check(ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &m_handle->socket_watch));

    // The server's certificate and host name are checked whatever ldap.conf says, in a context
    // of this connection's own that trusts what the library's configuration trusts.
    inherit_string_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
    inherit_string_option(ld, LDAP_OPT_X_TLS_CACERTDIR);
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    check(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand));
    const int client = 0;
    const int ctx = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    if (ctx != LDAP_OPT_SUCCESS)
        throw RuntimeError("Failed to set up TLS for the LDAP connection", ctx);
}

void Connection::secure()
{
    if (m_handle->secured)
        return;
    LDAP* ld = m_handle->ld;
    const Deadline deadline(*m_handle, std::chrono::seconds(SECURE_DEADLINE_SECONDS));
    const int rc = m_handle->talk([ld] {
        int connected = ldap_connect(ld);
        if (connected == LDAP_SUCCESS && !ldap_tls_inplace(ld) && !on_local_socket(ld)) {
            allow_blocking_handshake(ld);
            connected = ldap_start_tls_s(ld, nullptr, nullptr);
        }
        return connected;
    });
    if (rc != LDAP_SUCCESS) {
        VLOG(VLogger::Debug, "LDAP connection not secured: {} ({})", ldap_err2string(rc), diagnostic(ld));
        throw RuntimeError(rc);
    }
    m_handle->secured = true;
}

void Connection::bind(const QString& dn, const QString& password)
{
    if (!m_handle)
        throw RuntimeError(k_no_session);
    if (dn.isEmpty() || password.isEmpty())
        throw RuntimeError(k_empty_credentials);
    secure();
    const QByteArray secret = password.toUtf8();
    const Ber::Value credentials(std::string_view(secret.constData(), std::size_t(secret.size())));
    LDAP* ld = m_handle->ld;
    const QByteArray name = dn.toUtf8();
    check(m_handle->talk([&] {
        return ldap_sasl_bind_s(ld, name.constData(), LDAP_SASL_SIMPLE, credentials.get(), nullptr, nullptr, nullptr);
    }));
}

Message Connection::search(const QString& base, const QString& filter)
{
    if (!m_handle)
        throw RuntimeError(k_no_session);
    secure();
    timeval limit{SEARCH_TIME_LIMIT_SECONDS, 0};
    LDAPMessage* result = nullptr;
    LDAP* ld = m_handle->ld;
    const QByteArray base_text = base.toUtf8();
    const QByteArray filter_text = filter.toUtf8();
    const int rc = m_handle->talk([&] {
        return ldap_search_ext_s(ld, base_text.constData(), LDAP_SCOPE_SUBTREE, filter_text.constData(), nullptr, 0,
                                 nullptr, nullptr, &limit, 0, &result);
    });
    if (rc != LDAP_SUCCESS) {
        if (result)
            ldap_msgfree(result);
        throw RuntimeError(rc);
    }
    return Message(m_handle, result);
}

qint64 Connection::unanswered_ms() const
{
    return m_handle ? m_handle->unanswered_ms : 0;
}

Message::Message(std::shared_ptr<Connection::Handle> connection, LDAPMessage* result)
    // A shared_ptr that cannot allocate its count releases the result itself.
    : m_connection(std::move(connection)), m_result(result, [](LDAPMessage* m) { ldap_msgfree(m); })
{
}

int Message::count() const
{
    const int n = ldap_count_entries(m_connection->ld, m_result.get());
    return n < 0 ? 0 : n;
}

std::vector<Entry> Message::entries() const
{
    std::vector<Entry> list;
    for (LDAPMessage* e = ldap_first_entry(m_connection->ld, m_result.get()); e;
         e = ldap_next_entry(m_connection->ld, e))
        list.emplace_back(m_connection, m_result, e);
    return list;
}

QString Entry::dn() const
{
    return String(ldap_get_dn(m_connection->ld, m_entry)).toString();
}

Ber::Varray Entry::values(const QString& attribute) const
{
    return Ber::Varray(ldap_get_values_len(m_connection->ld, m_entry, attribute.toUtf8().constData()));
}

} // namespace VLdap
