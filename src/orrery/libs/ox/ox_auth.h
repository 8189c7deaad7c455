#pragma once
// Login values handed between the session manager and the chain of user managers: the login
// request, the authenticated user and the reason a login failed. Requests and users are explicitly
// shared handles: every copy sees the same record, the last copy deletes it.

#include "ox_export.h"

#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QMetaType>
#include <QSharedData>
#include <QString>

#include <iterator>
#include <optional>

namespace VornPHPX::Auth {

class OX_EXPORT UserData : public QSharedData
{
public:
    enum Kind : quint8 { Unknown = 0, Local = 1, Ldap = 2, Oidc = 3, System = 4 };

    UserData();
    UserData(const UserData& other);
    ~UserData();
    UserData& operator=(const UserData&) = delete;

    quint8 kind = Unknown;
    std::optional<quint32> uid;
    std::optional<QString> name;
    std::optional<QString> provider;    // identity provider's section name (OpenID Connect)
    std::optional<QString> pretty_name; // identity provider's display name (OpenID Connect)
    QMap<quint32, quint32> permissions; // service id -> read 4 | write 2 | execute 1
};

class OX_EXPORT User
{
public:
    // A fresh, empty record.
    User();
    // Adopts a record made with new; null gives an empty handle.
    explicit User(UserData* data);
    User(const User& other);
    User(User&& other) noexcept;
    User& operator=(const User& other);
    User& operator=(User&& other) noexcept;
    ~User();

    bool isNull() const { return !d; }
    UserData* data() const { return d.data(); }
    UserData* operator->() const { return d.data(); }
    UserData& operator*() const { return *d; }

    // "local://'name' (ID: 7)", "ldap://<undef>", "unknown://" and so on.
    QString to_string() const;

private:
    QExplicitlySharedDataPointer<UserData> d;
};

class OX_EXPORT RequestData : public QSharedData
{
public:
    enum Kind : int { Password = 0, IdToken = 1 };

    RequestData();
    RequestData(const RequestData& other);
    ~RequestData();
    RequestData& operator=(const RequestData&) = delete;

    int kind = Password;
    QString user;                    // user name (kind 0)
    QString token;                   // password or access token (kind 0), ID token (kind 1)
    std::optional<QString> provider; // identity provider (kind 1)
};

class OX_EXPORT Request
{
public:
    Request();
    explicit Request(RequestData* data);
    Request(const Request& other);
    Request(Request&& other) noexcept;
    Request& operator=(const Request& other);
    Request& operator=(Request&& other) noexcept;
    ~Request();

    bool isNull() const { return !d; }
    RequestData* data() const { return d.data(); }
    RequestData* operator->() const { return d.data(); }
    RequestData& operator*() const { return *d; }

private:
    QExplicitlySharedDataPointer<RequestData> d;
};

// Why a login failed: a plain value.
struct Failure {
    enum Reason : quint8 {
        None = 0,
        InvalidRequest = 1,
        UnknownUser = 2,
        NoPassword = 3,
        InvalidCredentials = 4,
        Disabled = 5,
        Locked = 6,
        Throttled = 7,
        InternalError = 8,
    };

    quint8 reason = None;
    QString backend; // the user manager that failed the login, e.g. "ldap"
    QString message; // returned to the client as the JSON-RPC error message
    QString detail;  // for the log only; may be empty

    // The name that log lines use for a reason; "unknown" above 8.
    static const char* reason_name(quint8 reason)
    {
        static constexpr const char* names[] = {"none",     "invalid-request", "unknown-user",
                                                "no-password", "invalid-credentials", "disabled",
                                                "locked",   "throttled",       "internal-error"};
        return reason < std::size(names) ? names[reason] : "unknown";
    }
    const char* reason_name() const { return reason_name(reason); }
};

} // namespace VornPHPX::Auth

Q_DECLARE_METATYPE(VornPHPX::Auth::Request)
Q_DECLARE_METATYPE(VornPHPX::Auth::User)
Q_DECLARE_METATYPE(VornPHPX::Auth::Failure)
