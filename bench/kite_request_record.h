/*
 * Builds the complete set of messages for one request in memory, without touching a database.
 * str() and pairs() turn literals into php values, and request() fills one object per part, gives
 * it the shared request id and places it in the result. The id and the time are the only inputs,
 * so two calls differ in nothing but those and the target made from the id. The content is
 * otherwise constant, which keeps the work per request even.
 */
#pragma once
// One inspected request with every part the storage writes, as the simulator's legacy node plays it,
// for the benchmarks that drive kite_db's storage.

#include <kite_db_queue.h>

#include "data/records.h"

#include <VTime.h>

namespace kitebench {

using namespace orrery::data;

inline php::VVal str(const char* s)
{
    return php::VVal(std::string_view(s));
}

inline php::VornArray pairs(std::initializer_list<std::pair<const char*, const char*>> list)
{
    php::VornArray a;
    for (const auto& [k, v] : list)
        a.push_back(str(k), str(v));
    return a;
}

// One request as the legacy node of the simulator plays it.
inline KiteDB::Queue::Messages request(qint64 id, VTime::Timestamp time = VTime::now())
{
    KiteDB::Queue::Messages m;
    m.request_id = id;
    // The part is filled through the plain pointer and then handed to its wrapper type, which is
    // what the result keeps. The other parts follow the same pattern.
    auto* r = new php::detail::RInit;
    r->request_id = id;
    r->time = time;
    r->method = "POST";
    // The remainder limits the requests to 50 different targets: ids 42 and 92 both get step=42.
    r->target = QStringLiteral("/checkout.php?step=%1").arg(id % 50);
    r->node_name = "web1";
    r->kite_token = QByteArray("token");
    m.rinit = php::RInit(r);
    auto* h = new php::detail::RequestHeaders;
    h->request_id = id;
    h->headers = pairs({{"Host", "shop.example"}, {"Accept", "text/html"}});
    m.request_headers = php::RequestHeaders(h);
    auto* p = new php::detail::PostData;
    p->request_id = id;
    p->data = "item=42&qty=1";
    m.post_data = php::PostData(p);
    php::VornArray server = pairs({{"REQUEST_URI", "/checkout.php?step=2"}});
    m.superglobals.push_back(str("_SERVER"), php::VVal(new php::detail::VVal(server)));
    auto* e = new php::detail::ErrorData;
    e->request_id = id;
    e->message = "Undefined variable $total";
    php::StackTrace trace;
    // Two frames with the same function and location, told apart only by frame_id 0 and 1.
    for (int i = 0; i < 2; ++i) {
        php::Function f;
        f.function_name = "App\\Cart::total";
        f.frame_id = i;
        f.location = php::SourceLocation("/srv/app/Cart.php", 17);
        trace.append(f);
    }
    e->stack_trace = trace;
    m.errors = {php::ErrorData(e)};
    auto* rh = new php::detail::ResponseHeaders;
    rh->request_id = id;
    rh->headers = pairs({{"Content-Type", "text/html; charset=UTF-8"}});
    m.response_headers = php::ResponseHeaders(rh);
    auto* b = new php::detail::ResponseBody;
    b->request_id = id;
    b->content_type = "text/html";
    b->body = "<html><body>ok</body></html>";
    m.response_body = php::ResponseBody(b);
    auto* fn = new kite::detail::Functions;
    fn->request_id = id;
    kite::FunctionStats stats;
    stats.is_user = true;
    stats.function_name = "App\\Cart::total";
    stats.location = php::SourceLocation("/srv/app/Cart.php", 10, 30);
    stats.times_called = 3;
    fn->functions = {stats};
    m.functions = kite::Functions(fn);
    auto* st = new kite::detail::Storage;
    st->request_id = id;
    st->name_space = "session";
    st->entries = {{"cart", {"3 items"}}};
    m.storage = {kite::Storage(st)};
    auto* sq = new kite::detail::SqlQueries;
    sq->request_id = id;
    // The query holds wrappers of its connection and transaction, so those two are filled before
    // it. Both have id 1 in every request; the request id is set on the enclosing list.
    auto* c = new kite::detail::SqlConnection;
    c->id = 1;
    c->dsn = "mysql:host=db;dbname=shop";
    auto* t = new kite::detail::SqlTransaction;
    t->id = 1;
    t->rows = 1;
    auto* q = new kite::detail::SqlQuery;
    q->sql_query = "SELECT price FROM items WHERE id = 42";
    q->connection = kite::SqlConnection(c);
    q->transaction = kite::SqlTransaction(t);
    q->rows = 1;
    sq->queries = {kite::SqlQuery(q)};
    m.sql_queries = kite::SqlQueries(sq);
    auto* s = new php::detail::RShutdown;
    s->request_id = id;
    s->http_response_code = 200;
    m.rshutdown = php::RShutdown(s);
    return m;
}

} // namespace kitebench
