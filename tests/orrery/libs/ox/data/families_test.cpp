// Every record built from a legacy message and from a v1 message of the same content must be the same
// record: consumers never see which protocol a node speaks.

#include "data/records.h"

#include "orrery/codetrace.pb.h"
#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/ct.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orrery::data;
using recordtext::text;

namespace L {
using namespace vorn::protobuf;
}
namespace N {
namespace php = orrery::rpc::php::v1;
namespace mon = orrery::rpc::monitor::v1;
namespace kite = orrery::rpc::kite::v1;
namespace ct = orrery::rpc::codetrace::v1;
} // namespace N

namespace {

// Legacy constructors take this id as an argument, while v1 messages carry it inside. No other
// input field is set to 4711, so finding it in a record's text shows that the id came through.
constexpr int64_t Id = 4711;

// Starting point for the v1 side of the PHP cases. The caller adds the part under test, for
// example rinit, rshutdown or error; monitor, kite and code-trace cases build their own request
// because their message types differ.
N::php::NotifyRequest phpNotify()
{
    N::php::NotifyRequest n;
    n.mutable_request_id()->set_value(Id);
    return n;
}

// ["id" => 5, "tags" => [0 => "a"]]
void fill(L::VornPHP::VornArray& a)
{
    // A legacy value names its kind in a separate type field, 4 with int_value and 3 with
    // string_value, so both have to be set together. The v1 overload needs just the value setter.
    auto* e = a.add_element();
    e->set_str_key("id");
    e->mutable_value()->set_type(4);
    e->mutable_value()->set_int_value(5);
    e = a.add_element();
    // An integer key next to the string key above covers both key kinds in one array, and the
    // value 0 checks that a zero key is still shown as a key.
    e->set_int_key(0);
    e->mutable_value()->set_type(3);
    e->mutable_value()->set_string_value("a");
}

void fill(N::php::VornArray& a)
{
    // Must stay the twin of the legacy overload, element for element and in the same order. A
    // change to one alone makes each case that uses arguments or stack traces fail.
    auto* e = a.add_element();
    e->set_str_key("id");
    e->mutable_value()->set_int_value(5);
    e = a.add_element();
    e->set_int_key(0);
    e->mutable_value()->set_string_value("a");
}

void fill(L::VornPHP::StackTraceFrame& f, const char* name, int frame)
{
    // The legacy frame is flat: name, file, line, id and arguments are siblings. The arguments are
    // always filled, so each frame in a trace also exercises array conversion.
    f.set_function_name(name);
    f.set_file_name("/app/index.php");
    f.set_line(12);
    f.set_frame_id(frame);
    fill(*f.mutable_args());
}

void fill(N::php::StackTraceFrame& f, const char* name, int frame)
{
    auto* fn = f.mutable_function();
    fn->set_function_name(name);
    fn->mutable_location()->set_file_name("/app/index.php");
    fn->mutable_location()->set_line_start(12);
    fill(*fn->mutable_args());
    f.set_frame_id(frame);
}

void fill(L::VornPHP::StackTrace& st)
{
    // Two frames with different names and ids, 0 then 1, make a reversed or shortened trace
    // visible in the text. Both overloads add them in this order.
    fill(*st.add_frame(), "inner", 0);
    fill(*st.add_frame(), "outer", 1);
}

void fill(N::php::StackTrace& st)
{
    fill(*st.add_frame(), "inner", 0);
    fill(*st.add_frame(), "outer", 1);
}

// One row of the table. Each function builds its message, converts it and returns the record's
// text, so the messages live just for the call and the two families can use unrelated types.
// Comparing texts means that a difference is noticed if the text output shows it.
struct Case {
    const char* name;
    std::function<std::string()> legacy;
    std::function<std::string()> v1;
};

} // namespace

TEST(RecordFamilies, SameContentGivesTheSameRecord)
{
    // Each row is a pair of builders, legacy first. When a record gains a field, set it in both
    // builders with matching values; a field set on one side alone either breaks the comparison
    // or, if the text omits it, tests nothing.
    const Case cases[] = {
        {"RInit",
         [] {
             // In the legacy message the request line, node, token, version, time and pid are all
             // direct fields, and the id comes from outside.
             L::VornPHP::RInitData m;
             m.set_method("POST");
             m.set_target("/cart?x=1");
             m.set_node_name("web-1");
             m.set_kite_token("tok");
             m.mutable_php_version()->set_major(8);
             m.mutable_php_version()->set_minor(3);
             // The third version number is called release here and patch in v1; 8, 3 and 4 differ,
             // so swapped parts would show.
             m.mutable_php_version()->set_release(4);
             m.mutable_time()->set_seconds(1700000000);
             m.mutable_time()->set_nanos(250);
             m.set_pid(321);
             return text(php::RInit(m, Id));
         },
         [] {
             auto n = phpNotify();
             // The time belongs to the outer v1 notification, not to the rinit part, so a
             // conversion that looks just inside rinit would lose it. The 250 nanoseconds check
             // that the fraction is carried along with the seconds.
             n.mutable_time()->set_seconds(1700000000);
             n.mutable_time()->set_nanos(250);
             // What the flat legacy message holds together is split in v1: node, pid and PHP
             // version come from info, while method, target and token come from request.
             auto* info = n.mutable_rinit()->mutable_info();
             info->set_node_name("web-1");
             info->set_pid(321);
             info->mutable_php_version()->set_major(8);
             info->mutable_php_version()->set_minor(3);
             info->mutable_php_version()->set_patch(4);
             auto* r = n.mutable_rinit()->mutable_request();
             r->set_method("POST");
             r->set_target("/cart?x=1");
             r->set_kite_token("tok");
             return text(php::RInit(n));
         }},
        {"RShutdown",
         [] {
             L::VornPHP::RShutdownData m;
             m.mutable_duration()->set_seconds(2);
             m.mutable_duration()->set_nanos(5000);
             m.set_memory_usage(100);
             m.set_memory_peak_usage(200);
             // A negative limit has to keep its sign on both paths; passing through an unsigned
             // type of another width would turn -1 into a large number.
             m.set_memory_limit(-1);
             m.set_http_response_code(404);
             return text(php::RShutdown(m, Id));
         },
         [] {
             auto n = phpNotify();
             // Three nested parts, duration, memory and response, feed one flat record. Usage 100
             // and peak 200 differ so that mixing up the two is caught.
             auto* d = n.mutable_rshutdown();
             d->mutable_duration()->set_seconds(2);
             d->mutable_duration()->set_nanos(5000);
             d->mutable_memory()->set_usage(100);
             d->mutable_memory()->set_peak_usage(200);
             d->mutable_memory()->set_limit(-1);
             d->mutable_response()->set_http_response_code(404);
             return text(php::RShutdown(n));
         }},
        {"PostData",
         [] {
             L::Kite::RawPostData m;
             m.set_content_type("application/json");
             m.set_data("{\"a\":1}");
             // The length is a field of its own, sent beside the data. Here it agrees with the
             // seven bytes of the JSON text, so the case does not cover a body shorter than its
             // declared length.
             m.set_content_length(7);
             return text(php::PostData(m, Id));
         },
         [] {
             auto n = phpNotify();
             // Post data hangs below the request in the rinit part, whereas the legacy protocol
             // has a message of its own for it.
             auto* p = n.mutable_rinit()->mutable_request()->mutable_post_data();
             p->set_content_type("application/json");
             p->set_data("{\"a\":1}");
             p->set_content_length(7);
             return text(php::PostData(n));
         }},
        {"ResponseBody",
         [] {
             L::Kite::ResponseBody m;
             m.set_content_type("text/html");
             m.set_body("<p>hi</p>");
             return text(php::ResponseBody(m, Id));
         },
         [] {
             auto n = phpNotify();
             // The body is read from the response in the rshutdown part, the counterpart of the
             // post data under rinit. No length is set on either side.
             auto* b = n.mutable_rshutdown()->mutable_response()->mutable_body();
             b->set_content_type("text/html");
             b->set_body("<p>hi</p>");
             return text(php::ResponseBody(n));
         }},
        {"RequestHeaders",
         [] {
             L::Kite::RequestHeaders m;
             // Legacy headers are whole lines that the record has to split into name and value:
             // \"Host: example.org\" becomes Host and example.org, without the colon and the
             // space. In v1 they arrive already split.
             m.add_header("Host: example.org");
             m.add_header("Accept: */*");
             return text(php::RequestHeaders(m, Id));
         },
         [] {
             auto n = phpNotify();
             auto* h = n.mutable_rinit()->mutable_request()->mutable_headers();
             // The pairs follow the order of the legacy lines, because the text lists headers in
             // sequence and a different order would count as a difference.
             for (auto [k, v] : {std::pair{"Host", "example.org"}, std::pair{"Accept", "*/*"}}) {
                 auto* e = h->add_element();
                 e->set_str_key(k);
                 e->mutable_value()->set_string_value(v);
             }
             return text(php::RequestHeaders(n));
         }},
        {"ResponseHeaders",
         [] {
             L::Kite::ResponseHeaders m;
             m.add_header("Content-Type: text/html");
             return text(php::ResponseHeaders(m, Id));
         },
         [] {
             auto n = phpNotify();
             // Response headers come from the rshutdown part, while request headers come from
             // rinit. The same element type serves both, so reading the wrong part would yield an
             // empty list rather than an error.
             auto* e = n.mutable_rshutdown()->mutable_response()->mutable_headers()->add_element();
             e->set_str_key("Content-Type");
             e->mutable_value()->set_string_value("text/html");
             return text(php::ResponseHeaders(n));
         }},
        {"Superglobals at start",
         [] {
             // A legacy variable can carry two values, the current one and the old one. With
             // init_t the record takes the old value, so q must come out as \"start\" and \"new\"
             // must not appear.
             L::Kite::Superglobals m;
             auto* e = m.add_entry();
             e->set_name("_GET");
             auto* v = e->add_variable();
             v->set_name("q");
             v->mutable_value()->set_type(3);
             v->mutable_value()->set_string_value("new");
             v->mutable_old_value()->set_type(3);
             v->mutable_old_value()->set_string_value("start");
             return text(php::Superglobals(m, Id, php::Superglobals::init_t{}));
         },
         [] {
             auto n = phpNotify();
             // The v1 message sends the starting values themselves in rinit, with the variables as
             // a nested array under the superglobal's name, so there is nothing to choose between.
             auto* e = n.mutable_rinit()->mutable_superglobals()->add_element();
             e->set_str_key("_GET");
             auto* v = e->mutable_value()->mutable_array_value()->add_element();
             v->set_str_key("q");
             v->mutable_value()->set_string_value("start");
             return text(php::Superglobals(n, php::Superglobals::init_t{}));
         }},
        {"Superglobals changed",
         [] {
             L::Kite::Superglobals m;
             auto* e = m.add_entry();
             e->set_name("_SESSION");
             // This variable has no old value, which marks it as unchanged. With change_t it is
             // left out, so user => 1 must be missing from the record.
             auto* same = e->add_variable();
             same->set_name("user");
             same->mutable_value()->set_type(4);
             same->mutable_value()->set_int_value(1);
             // An old value is present, so the variable counts as changed and is kept with its
             // current value: cart goes from 2 to 3 and the record shows 3.
             auto* changed = e->add_variable();
             changed->set_name("cart");
             changed->mutable_value()->set_type(4);
             changed->mutable_value()->set_int_value(3);
             changed->mutable_old_value()->set_type(4);
             changed->mutable_old_value()->set_int_value(2);
             return text(php::Superglobals(m, Id, php::Superglobals::change_t{}));
         },
         [] {
             auto n = phpNotify();
             // Changes travel in the rshutdown part and already exclude unchanged variables. That
             // is why just cart is listed here, although the legacy message names two variables.
             auto* e = n.mutable_rshutdown()->mutable_superglobals()->add_element();
             e->set_str_key("_SESSION");
             auto* v = e->mutable_value()->mutable_array_value()->add_element();
             v->set_str_key("cart");
             v->mutable_value()->set_int_value(3);
             return text(php::Superglobals(n, php::Superglobals::change_t{}));
         }},
        {"Superglobals of a monitoring message",
         [] {
             // The monitoring message has its own Superglobals type, and its constructor takes no
             // init_t or change_t tag. No old value is set, so the plain value \"GET\" is what
             // must match the v1 record for the start of a request.
             L::Monitor::Superglobals m;
             auto* e = m.add_entry();
             e->set_name("_SERVER");
             auto* v = e->add_variable();
             v->set_name("REQUEST_METHOD");
             v->mutable_value()->set_type(3);
             v->mutable_value()->set_string_value("GET");
             return text(php::Superglobals(m, Id));
         },
         [] {
             auto n = phpNotify();
             auto* e = n.mutable_rinit()->mutable_superglobals()->add_element();
             e->set_str_key("_SERVER");
             auto* v = e->mutable_value()->mutable_array_value()->add_element();
             v->set_str_key("REQUEST_METHOD");
             v->mutable_value()->set_string_value("GET");
             return text(php::Superglobals(n, php::Superglobals::init_t{}));
         }},
        {"ErrorData with an error",
         [] {
             L::Kite::Error m;
             // One legacy message serves both errors and exceptions. For an error this field holds
             // the level's name, with the number 2 in error_type; in the next case the same field
             // holds a class name.
             m.set_type_or_class("E_WARNING");
             m.set_error_type(2);
             m.set_severity(2);
             m.set_message("Undefined variable");
             m.set_file_name("/app/index.php");
             m.set_line(9);
             m.mutable_time()->set_seconds(5);
             // The trace is filled in both families through the overloads above, so this case also
             // compares frames, their locations and their arguments.
             fill(*m.mutable_stack_trace());
             return text(php::ErrorData(m, Id));
         },
         [] {
             auto n = phpNotify();
             n.mutable_time()->set_seconds(5);
             // In v1 the branch that is set, php_error or exception, tells the kinds apart. Name
             // and number share a nested error_type, severity is an enum whose SEVERITY_2 pairs
             // with legacy 2, and the time stays on the notification.
             auto* e = n.mutable_error()->mutable_php_error();
             e->mutable_error_type()->set_text("E_WARNING");
             e->mutable_error_type()->set_type(2);
             e->set_severity(orrery::rpc::php::v1::SEVERITY_2);
             e->set_message("Undefined variable");
             e->mutable_location()->set_file_name("/app/index.php");
             e->mutable_location()->set_line_start(9);
             fill(*e->mutable_stack_trace());
             return text(php::ErrorData(n));
         }},
        {"ErrorData with an exception",
         [] {
             L::Kite::Error m;
             m.set_type_or_class("RuntimeException");
             // The code is text in both families, so \"42\" needs no number conversion. No error
             // type, location, time or trace is set here, which also checks that absent parts look
             // alike on both paths.
             m.set_exception_code("42");
             m.set_message("boom");
             return text(php::ErrorData(m, Id));
         },
         [] {
             auto n = phpNotify();
             auto* x = n.mutable_error()->mutable_exception();
             x->set_class_name("RuntimeException");
             x->set_code("42");
             x->set_message("boom");
             return text(php::ErrorData(n));
         }},
        {"Event: slow function",
         [] {
             L::Monitor::Event m;
             m.set_name("slow-fn");
             // Legacy events name their kind by number, 0 for a slow function. In v1 the kind
             // follows from which part is set, so the event cases together pin down the numbers 0
             // to 5.
             m.set_type(0);
             m.set_codetrace(true);
             m.mutable_time()->set_seconds(77);
             auto* f = m.mutable_function();
             f->set_function_name("sleep");
             f->set_file_name("/app/a.php");
             f->set_line(3);
             fill(*f->mutable_args());
             // The legacy event repeats frames directly, one add call per frame, while v1 wraps
             // them in a StackTrace message. Both must give a trace with the single frame
             // \"inner\".
             fill(*m.add_stack_trace(), "inner", 0);
             m.mutable_duration()->set_seconds(3);
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             // Name, id, code-trace flag and time are common to the event kinds and stay on the
             // outer message; function, trace and duration belong to the slow-function part.
             n.set_name("slow-fn");
             n.mutable_request_id()->set_value(Id);
             n.set_codetrace(true);
             n.mutable_time()->set_seconds(77);
             auto* e = n.mutable_slow_function_exec();
             auto* f = e->mutable_function();
             f->set_function_name("sleep");
             f->mutable_location()->set_file_name("/app/a.php");
             f->mutable_location()->set_line_start(3);
             fill(*f->mutable_args());
             fill(*e->mutable_stack_trace()->add_frame(), "inner", 0);
             e->mutable_duration()->set_seconds(3);
             return text(monitor::Event(n));
         }},
        {"Event: function error",
         [] {
             L::Monitor::Event m;
             m.set_type(1);
             // Just the function name is set. File, line, arguments and duration stay absent, so a
             // default that one family shows and the other omits would make the texts differ.
             m.mutable_function()->set_function_name("fopen");
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             n.mutable_function_error()->mutable_function()->set_function_name("fopen");
             return text(monitor::Event(n));
         }},
        {"Event: slow request",
         [] {
             L::Monitor::Event m;
             // For a slow request the duration is the one detail; no function is attached, and the
             // record has to cope with its absence in both families.
             m.set_type(2);
             m.mutable_duration()->set_seconds(9);
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             n.mutable_slow_request()->mutable_duration()->set_seconds(9);
             return text(monitor::Event(n));
         }},
        {"Event: high memory",
         [] {
             L::Monitor::Event m;
             m.set_type(3);
             // 1 << 30 is 1073741824, which still fits a signed 32-bit int, so the shift is well
             // defined.
             m.set_memory_usage(1 << 30);
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             n.mutable_high_memory_usage()->set_memory_usage(1 << 30);
             return text(monitor::Event(n));
         }},
        {"Event: PHP error",
         [] {
             L::Monitor::Event m;
             m.set_type(4);
             auto* e = m.mutable_php_error();
             // The name of the level is error_type_str in this message but type_or_class in the
             // Kite error, so the two legacy errors need separate conversions even though v1
             // describes both with the same error fields.
             e->set_error_type_str("E_NOTICE");
             e->set_error_type(8);
             e->set_message("oops");
             e->set_file_name("/app/b.php");
             e->set_line(10);
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             auto* e = n.mutable_php_error()->mutable_error();
             e->mutable_error_type()->set_text("E_NOTICE");
             e->mutable_error_type()->set_type(8);
             e->set_message("oops");
             e->mutable_location()->set_file_name("/app/b.php");
             e->mutable_location()->set_line_start(10);
             e->mutable_location()->set_line_end(12);
             return text(monitor::Event(n));
         }},
        {"Event: custom",
         [] {
             L::Monitor::Event m;
             m.set_type(5);
             auto* c = m.mutable_custom();
             c->set_type("payment");
             c->set_text("declined");
             // User data is a typed value like an array element; type 6 goes with json_value. The
             // JSON is compared as text, so a conversion that reformats it in one family would be
             // noticed.
             c->mutable_user_data()->set_type(6);
             c->mutable_user_data()->set_json_value("{\"amount\":3}");
             c->set_severity(1);
             return text(monitor::Event(m, Id));
         },
         [] {
             N::mon::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             auto* c = n.mutable_custom();
             c->set_type("payment");
             c->set_text("declined");
             c->mutable_user_data()->set_json_value("{\"amount\":3}");
             // Severity is a plain number in the legacy message and an enum here; SEVERITY_WARNING
             // has to arrive as the legacy 1.
             c->set_severity(N::mon::SEVERITY_WARNING);
             return text(monitor::Event(n));
         }},
        {"Functions",
         [] {
             L::Kite::Functions m;
             auto* f = m.add_function();
             f->set_name("App\\run");
             // The v1 builder sets no function type. The texts agree just if the record leaves the
             // type out or derives the same one from other fields, such as the location that this
             // function has and strlen lacks.
             f->set_function_type(1);
             f->set_file_name("/app/run.php");
             f->set_line_start(4);
             f->set_line_end(20);
             f->set_times_called(3);
             f->mutable_time_inclusive()->set_nanos(900);
             f->mutable_time_exclusive()->set_nanos(300);
             // The second function has a call count but no file, lines or times, so the missing
             // location and zero durations are compared as well as the filled ones.
             auto* g = m.add_function();
             g->set_name("strlen");
             g->set_times_called(10);
             return text(kite::Functions(m, Id));
         },
         [] {
             N::kite::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             auto* f = n.mutable_functions()->add_function();
             f->set_name("App\\run");
             f->mutable_location()->set_file_name("/app/run.php");
             f->mutable_location()->set_line_start(4);
             f->mutable_location()->set_line_end(20);
             // Call count and times are grouped under stats. The inclusive 900 and exclusive 300
             // nanoseconds differ, so exchanging the two is visible.
             f->mutable_stats()->set_times_called(3);
             f->mutable_stats()->mutable_time_inclusive()->set_nanos(900);
             f->mutable_stats()->mutable_time_exclusive()->set_nanos(300);
             auto* g = n.mutable_functions()->add_function();
             g->set_name("strlen");
             g->mutable_stats()->set_times_called(10);
             return text(kite::Functions(n));
         }},
        {"Storage",
         [] {
             L::Kite::Storage m;
             m.set_name_space("app");
             auto* e = m.add_entry();
             e->set_key("user");
             // One key may hold several data items. Two different ones check that both are kept,
             // in order, as separate texts.
             e->add_data("[1]");
             e->add_data("[\"x\"]");
             return text(kite::Storage(m, Id));
         },
         [] {
             N::kite::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             n.mutable_storage()->set_name_space("app");
             auto* e = n.mutable_storage()->add_entry();
             e->set_key("user");
             e->add_data("[1]");
             e->add_data("[\"x\"]");
             return text(kite::Storage(n));
         }},
        {"SqlQueries",
         [] {
             // The legacy protocol spreads this record over three messages: connections,
             // transactions and queries. They are linked by id, so the ids used here must match
             // those in the query below.
             L::Kite::SqlConnections cm;
             auto* c = cm.add_connection();
             c->set_id(2);
             c->set_type(1);
             c->set_dsn("mysql:host=db");
             L::Kite::SqlTransactions tm;
             auto* t1 = tm.add_transaction();
             t1->set_id(1);
             t1->set_rows(4);
             auto* t2 = tm.add_transaction();
             t2->set_id(3);
             // Transaction 3 is nested in transaction 1, and the query names the inner one. Ids 1
             // and 3 leave a gap, so treating an id as a position in the list would find the wrong
             // entry or none.
             t2->set_parent_id(1);
             t2->mutable_duration()->set_seconds(1);
             // Both lookups have to exist before the queries are converted, because the SqlQueries
             // constructor takes them as arguments.
             const kite::SqlConnections conns(cm);
             const kite::SqlTransactions trans(tm);
             L::Kite::SqlQueries m;
             auto* q = m.add_query();
             q->set_sql_query("SELECT 1");
             // The query repeats the connection's type beside its id, and both agree with the
             // connection defined above.
             q->set_connection_id(2);
             q->set_connection_type(1);
             q->set_transaction_id(3);
             q->set_query_type(0);
             q->set_status(1);
             q->set_flags(1);
             q->set_rows(1);
             q->mutable_error()->set_message("gone away");
             fill(*q->mutable_stack_trace());
             return text(kite::SqlQueries(m, Id, conns, trans));
         },
         [] {
             N::kite::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             // One v1 message carries connections, transactions and queries together, so the
             // record can resolve the references by itself and its constructor needs nothing else.
             auto* p = n.mutable_sql_queries();
             auto* c = p->add_connection();
             c->set_id(2);
             c->set_type(N::kite::CONNECTION_MYSQLI);
             c->set_dsn("mysql:host=db");
             auto* t1 = p->add_transaction();
             t1->set_id(1);
             t1->set_rows(4);
             auto* t2 = p->add_transaction();
             t2->set_id(3);
             t2->set_parent_id(1);
             t2->mutable_duration()->set_seconds(1);
             auto* q = p->add_query();
             q->set_sql_query("SELECT 1");
             q->set_connection_id(2);
             q->set_connection_type(N::kite::CONNECTION_MYSQLI);
             q->set_transaction_id(3);
             // These names pair with the legacy numbers: QUERY_SELECT with 0 and STATUS_ERROR with
             // 1, as CONNECTION_MYSQLI does with connection type 1.
             q->set_query_type(N::kite::QUERY_SELECT);
             q->set_status(N::kite::STATUS_ERROR);
             q->set_flags(1);
             q->set_rows(1);
             q->mutable_error()->set_message("gone away");
             fill(*q->mutable_stack_trace());
             return text(kite::SqlQueries(n));
         }},
        {"code-trace Header",
         [] {
             L::CT::Header m;
             m.set_reason(2);
             m.set_format_version(3);
             // The value needs more than eight bits, so both families have to treat the excess in
             // the same way when the dump header is laid out.
             m.set_flags(0x105);
             m.set_php_api_version(20230831);
             m.set_data_size(1000);
             m.set_add_data_size(20);
             // The addresses need more than 32 bits and differ in their low half, so a shortened
             // or exchanged address would show in the text.
             m.set_data_address(0x7f0011223344ULL);
             m.set_add_data_address(0x7f0055667788ULL);
             return text(codetrace::Header(m, Id));
         },
         [] {
             N::ct::NotifyRequest n;
             n.mutable_request_id()->set_value(Id);
             auto* h = n.mutable_header();
             // The reason sits in a nested request part, while sizes and addresses are direct
             // fields of the header. REASON_REQUEST pairs with legacy reason 2.
             h->mutable_request()->set_reason(N::ct::REASON_REQUEST);
             h->set_format_version(3);
             h->set_flags(0x105);
             h->set_php_api_version(20230831);
             h->set_data_size(1000);
             h->set_add_data_size(20);
             h->set_data_address(0x7f0011223344ULL);
             h->set_add_data_address(0x7f0055667788ULL);
             return text(codetrace::Header(n));
         }},
    };
    // Each legacy text is built once and used twice. Equality alone would also hold if both
    // families lost the id or gave an empty text, so the second check demands that 4711 appears in
    // it.
    for (const auto& c : cases) {
        const std::string l = c.legacy();
        EXPECT_EQ(l, c.v1()) << c.name;
        EXPECT_NE(l.find(std::to_string(Id)), std::string::npos) << c.name << ": " << l;
    }
}
