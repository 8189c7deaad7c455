#pragma once
// The live feed's neighbours (those of the history, kite_neighbours.h) and builders of the node
// link's records.

#include "../kite_db/kite_db_application.h"
#include "../kite_db/kite_neighbours.h"

#include <iapplication.h>

namespace kitemqtest {

using namespace orrery::data;

using kitetest::Application;
using kitetest::JobQueue;
using kitetest::KiteReal;
using kitetest::PhpReal;
using kitetest::SessionManager;
using kitetest::UserManager;

// A logged-in session with the given id.
inline VornPHPX::Session user_session(const QByteArray& sid)
{
    auto* data = new VornPHPX::SessionData;
    data->sid = sid;
    auto* user = new VornPHPX::Auth::UserData;
    user->name = QStringLiteral("ann");
    data->user = VornPHPX::Auth::User(user);
    return VornPHPX::Session(data);
}

// A record of the given type that names the request.
template <class Record> Record record(qint64 id)
{
    auto* payload = new typename Record::payload_type;
    payload->request_id = id;
    return Record(payload);
}

inline php::VVal v(php::detail::VVal::Value value)
{
    return php::VVal(new php::detail::VVal(std::move(value)));
}
inline php::VVal s(const char* text)
{
    return php::VVal(std::string_view(text));
}
inline php::VornArray arr(std::initializer_list<std::pair<php::VVal, php::VVal>> pairs)
{
    php::VornArray a;
    for (const auto& [k, value] : pairs)
        a.push_back(k, value);
    return a;
}

inline php::RInit rinit(qint64 id, const char* token = nullptr)
{
    auto* d = new php::detail::RInit;
    d->request_id = id;
    d->time = {1700000000, 1500};
    d->php_version = {8, 3, 4, {}, 0};
    d->method = QStringLiteral("GET");
    d->target = QStringLiteral("/index.php");
    d->node_name = QStringLiteral("web1");
    d->pid = 4242;
    if (token)
        d->kite_token = QByteArray(token);
    return php::RInit(d);
}

} // namespace kitemqtest
