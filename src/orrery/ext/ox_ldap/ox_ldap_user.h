#pragma once
// The record of one LDAP login attempt, handed between the user manager (main thread) and its
// worker by queued signals: an explicitly shared handle, so that both sides see one record, used
// by one thread at a time.

#include <QExplicitlySharedDataPointer>
#include <QHash>
#include <QMetaType>
#include <QSharedData>
#include <QString>
#include <QStringList>

#include <optional>

namespace VLdap {

class UserData : public QSharedData
{
public:
    QString name;       // the login name as the directory compares it: case folded, without surrounding blanks
    QString typed_name; // as the client sent it, for the local fallback, whose names compare as they are
    QString password;   // cleared once the bind (and the local fallback) no longer need it
    QString share;      // the share of the waiting logins it counts against: its address's
    std::optional<quint32> uid;
    std::optional<quint32> luid; // the local user's id after a local fallback
    QStringList groups;          // the system groups mapped from the LDAP groups
    QHash<quint32, quint32> acl; // service id -> permission bits
};

class User
{
public:
    // A fresh, empty record.
    User() : d(new UserData) {}

    UserData* operator->() const { return d.data(); }
    UserData& operator*() const { return *d; }

private:
    QExplicitlySharedDataPointer<UserData> d;
};

} // namespace VLdap

Q_DECLARE_METATYPE(VLdap::User)
