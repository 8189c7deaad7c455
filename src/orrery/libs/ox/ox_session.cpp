#include "ox_session.h"

#include "ox_fingerprint.h"

namespace VornPHPX {

SessionData::SessionData() = default;
SessionData::SessionData(const SessionData& other) = default;
SessionData::~SessionData() = default;

Session::Session() : d(new SessionData) {}
Session::Session(SessionData* data) : d(data) {}
Session::Session(const Session& other) = default;
Session::Session(Session&& other) noexcept = default;
Session& Session::operator=(const Session& other) = default;
Session& Session::operator=(Session&& other) noexcept = default;
Session::~Session() = default;

QString Session::user_as_string() const
{
    if (!d || !d->user)
        return QStringLiteral("<unknown>");
    return d->user->to_string();
}

QString Session::sid_fingerprint() const
{
    return fingerprint(d ? QByteArrayView(d->sid) : QByteArrayView());
}

namespace {

// The values travel through queued signals between plug-ins, which look the types up by name.
const struct MetaTypes {
    MetaTypes()
    {
        qRegisterMetaType<Session>("VornPHPX::Session");
        qRegisterMetaType<Auth::Request>("VornPHPX::Auth::Request");
        qRegisterMetaType<Auth::User>("VornPHPX::Auth::User");
        qRegisterMetaType<Auth::Failure>("VornPHPX::Auth::Failure");
    }
} metaTypes;

} // namespace

} // namespace VornPHPX
