#pragma once
// A thin layer over the OpenLDAP client library for one login at a time on the worker thread.
// Every object the library allocates sits in a shared handle released by the library's matching
// free call, so an exception half-way leaks nothing; whatever is derived from a connection keeps
// it alive. Every failure is a RuntimeError with the library's result code (0 for our own).
//
// Nothing travels in the clear: before the first bind or search an ldap:// connection switches
// to TLS with StartTLS (and fails when it cannot), ldaps:// is TLS from the start, ldapi:// stays
// on the local socket. Certificates and host names are verified against the system's store or
// libldap's own configuration (ldap.conf, LDAPTLS_CACERT).

#include <QString>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct berval;
struct ldap;
struct ldapmsg;

namespace VLdap {

class RuntimeError : public std::runtime_error
{
public:
    // A library failure: the library's text for the code.
    explicit RuntimeError(int code);
    // Our own failure, or a library code with a text of ours.
    explicit RuntimeError(const std::string& message, int code = 0);

    int code() const noexcept { return m_code; }

private:
    int m_code;
};

namespace Ber {

// One owned binary value (the bind credentials).
class Value
{
public:
    // A copy of the bytes up to the first zero byte; empty bytes give a value without data.
    explicit Value(std::string_view bytes);

    berval* get() const { return m_value.get(); }

private:
    std::shared_ptr<berval> m_value;
};

// One value of an attribute; keeps its array alive.
class ValueRef
{
public:
    ValueRef(std::shared_ptr<berval*> array, const berval* value) : m_array(std::move(array)), m_value(value) {}

    std::string_view bytes() const;

private:
    std::shared_ptr<berval*> m_array;
    const berval* m_value;
};

// The values of one attribute of one entry, in the order the directory sent them.
class Varray
{
public:
    Varray() = default;
    // Adopts the array that ldap_get_values_len returned; null is an empty array.
    explicit Varray(berval** values);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<ValueRef> values() const;

private:
    std::shared_ptr<berval*> m_values;
};

} // namespace Ber

// A text the library allocated (a DN).
class String
{
public:
    explicit String(char* text);

    // From UTF-8; an absent text is empty.
    QString toString() const;

private:
    std::shared_ptr<char> m_text;
};

class Message;

class Connection
{
public:
    // Seconds that a connect, and every operation (StartTLS included), may take before it fails.
    static constexpr int NETWORK_TIMEOUT_SECONDS = 5;
    static constexpr int OPERATION_TIMEOUT_SECONDS = 5;
    // Seconds for connecting and securing as a whole: the TLS handshake has no limit of its own.
    static constexpr int SECURE_DEADLINE_SECONDS = 6;
    // The time limit of every search, for the server and for the wait.
    static constexpr int SEARCH_TIME_LIMIT_SECONDS = 3;

    // Opens nothing yet: the URL (or list of URLs) is checked and the options set.
    explicit Connection(const QString& url);

    // A simple bind; each bind replaces the identity of the one before. An empty DN or password is
    // refused before anything is sent: the server would take it as an anonymous or unauthenticated
    // bind and answer success.
    void bind(const QString& dn, const QString& password);
    // A subtree search for every user attribute of the entries.
    Message search(const QString& base, const QString& filter);
    // How long the last call that the server never answered (it timed out, no connection was made,
    // or the connection broke) waited for it, in ms; 0 while every call had the server's answer.
    // A refusal or any other result of the server is an answer, however late it came.
    qint64 unanswered_ms() const;

    struct Handle;

private:
    // Connects, and switches to TLS where the transport is not secure yet; once per connection.
    void secure();

    std::shared_ptr<Handle> m_handle;
};

class Entry;

// The result of one search.
class Message
{
public:
    Message(std::shared_ptr<Connection::Handle> connection, ldapmsg* result);

    int count() const;
    // The entries in the order the server sent them.
    std::vector<Entry> entries() const;

private:
    std::shared_ptr<Connection::Handle> m_connection;
    std::shared_ptr<ldapmsg> m_result;
};

// One entry of a message; keeps the message (and so the connection) alive.
class Entry
{
public:
    Entry(std::shared_ptr<Connection::Handle> connection, std::shared_ptr<ldapmsg> result, ldapmsg* entry)
        : m_connection(std::move(connection)), m_result(std::move(result)), m_entry(entry)
    {
    }

    QString dn() const;
    // Empty when the entry lacks the attribute.
    Ber::Varray values(const QString& attribute) const;

private:
    std::shared_ptr<Connection::Handle> m_connection;
    std::shared_ptr<ldapmsg> m_result;
    ldapmsg* m_entry;
};

} // namespace VLdap
