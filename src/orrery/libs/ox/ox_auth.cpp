/*
 * Implements the shared handles for users and login requests, and the text that shows a user. A
 * default-constructed handle allocates its own record, while one built from a pointer takes part
 * in owning the record it is given.
 */
#include "ox_auth.h"

#include "ox_utils.h"

namespace VornPHPX::Auth {

UserData::UserData() = default;
// QSharedData's copy constructor starts the new record's reference count at zero instead of
// copying it.
UserData::UserData(const UserData& other) = default;
UserData::~UserData() = default;

User::User() : d(new UserData) {}
User::User(UserData* data) : d(data) {}
User::User(const User& other) = default;
// Leaves the source handle null, so test isNull() before using it again.
User::User(User&& other) noexcept = default;
User& User::operator=(const User& other) = default;
User& User::operator=(User&& other) noexcept = default;
User::~User() = default;

QString User::to_string() const
{
    // The kind can only be read once the handle is known to hold a record.
    if (!d)
        return QStringLiteral("unknown://");
    QString text;
    switch (d->kind) {
    case UserData::Local:
        text = QStringLiteral("local://");
        break;
    case UserData::Ldap:
        text = QStringLiteral("ldap://");
        break;
    case UserData::Oidc:
        text = QStringLiteral("oidc://");
        break;
    // System (4) also lands here, and its name and uid are left out.
    default:
        return QStringLiteral("unknown://");
    }
    // Shown in log lines only: the name escaped and cut, so that it cannot end its quotes or its line.
    text += d->name ? QStringLiteral("'%1'").arg(QString::fromStdString(Orrery::log_text(*d->name)))
                    : QStringLiteral("<undef>");
    // Tests presence, not value: a uid of 0 still prints " (ID: 0)".
    if (d->uid)
        text += QStringLiteral(" (ID: %1)").arg(*d->uid);
    return text;
}

RequestData::RequestData() = default;
RequestData::RequestData(const RequestData& other) = default;
RequestData::~RequestData() = default;

Request::Request() : d(new RequestData) {}
Request::Request(RequestData* data) : d(data) {}
Request::Request(const Request& other) = default;
Request::Request(Request&& other) noexcept = default;
Request& Request::operator=(const Request& other) = default;
Request& Request::operator=(Request&& other) noexcept = default;
Request::~Request() = default;

} // namespace VornPHPX::Auth
