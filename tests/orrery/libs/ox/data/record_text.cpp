/*
 * Turns records and the values nested in them into single strings, so that comparing two strings
 * compares the printed fields at all depths. The record overloads print their own fields in a
 * fixed order and hand values, arrays, functions and stack traces to the overloads for those,
 * which call each other recursively. Small helpers fix the form of strings, times, byte arrays and
 * absent optionals. The value and array overloads accept a null handle, while the record overloads
 * dereference theirs at once and need a payload.
 */
#include "record_text.h"

#include <cstdio>
#include <sstream>

namespace recordtext {

using namespace orrery::data;

namespace {

// The quotes keep an empty string, printed as "", apart from an absent one, printed as a dash.
// Nothing inside the text is escaped.
std::string q(const QString& s)
{
    return "\"" + s.toStdString() + "\"";
}

// Both parts are printed as stored, without rounding or carrying, so 1 second and 5 nanoseconds
// give 1s5n and even a one-nanosecond difference shows.
std::string t(const VTime::Timestamp& ts)
{
    return std::to_string(ts.sec) + "s" + std::to_string(ts.nsec) + "n";
}

std::string t(const VTime::Duration& d)
{
    return std::to_string(d.sec) + "s" + std::to_string(d.nsec) + "n";
}

// f runs only on a present value. Absence becomes a dash, which stays distinct from a present but
// empty value such as "" or {}.
template <class T, class F>
std::string opt(const std::optional<T>& o, F f)
{
    return o ? f(*o) : std::string("-");
}

std::string loc(const php::SourceLocation& l)
{
    return q(l.file_name) + ":" + std::to_string(l.line_start) + "-" + std::to_string(l.line_end);
}

// The b prefix tells raw bytes from a QString with the same content. The bytes are copied as they
// are, including zero bytes.
std::string bytes(const QByteArray& b)
{
    return "b\"" + b.toStdString() + "\"";
}

} // namespace

// kind() chooses the branch and std::get then reads the matching alternative. The two must agree,
// since std::get throws std::bad_variant_access otherwise. Arrays, objects and resources recurse,
// so the depth of the calls follows the depth of the value.
std::string text(const php::VVal& v)
{
    // A handle without payload is a different case from a value that holds null or undefined, so
    // each has its own text.
    if (v.isNull())
        return "<nullptr>";
    using K = php::detail::VVal;
    const auto& val = v->value;
    switch (v.kind()) {
    case K::KindUndefined:
        return "undef";
    case K::KindNull:
        return "null";
    case K::KindBool:
        return std::get<bool>(val) ? "true" : "false";
    case K::KindInteger:
        return "i" + std::to_string(std::get<int64_t>(val));
    case K::KindDouble: {
        char buf[64];
        // %g keeps six significant digits, so 0.1234567 becomes d0.123457 and doubles that differ
        // only beyond that print alike. Its longest output is far below 64 characters.
        std::snprintf(buf, sizeof buf, "d%g", std::get<double>(val));
        return buf;
    }
    case K::KindString:
        return "s\"" + std::get<std::string>(val) + "\"";
    case K::KindArray:
        return text(std::get<php::VornArray>(val));
    case K::KindObject: {
        const auto& o = std::get<php::VornObjectPtr>(val);
        return "object " + q(o->class_name) + " " + text(o->properties) + " " + text(o->value);
    }
    case K::KindResource: {
        const auto& r = std::get<php::VornResourcePtr>(val);
        return "resource " + q(r->type_name) + " " + text(r->value);
    }
    case K::KindJson:
        return "json " + bytes(std::get<QByteArray>(val));
    case K::KindTimestamp:
        return "ts " + t(std::get<VTime::Timestamp>(val));
    }
    // Reached only when kind() returns something that no case above handles.
    return "?";
}

// Entries appear in iteration order, so the same entries in another order give another text. Keys
// go through text() as values do, which shows their type: integer 1 is i1, string 1 is s"1". An
// empty array gives [] and a null handle <nullptr>.
std::string text(const php::VornArray& a)
{
    if (a.isNull())
        return "<nullptr>";
    std::string s = "[";
    for (const auto& [k, v] : a)
        s += text(k) + "=>" + text(v) + ",";
    return s + "]";
}

// The return value is optional: a function without one prints a dash, while one that returned null
// prints null.
std::string text(const php::Function& f)
{
    return "fn " + q(f.function_name) + " args " + text(f.function_args) + " value " +
           opt(f.value, [](const php::VVal& v) { return text(v); }) + " at " + opt(f.location, loc) + " frame " +
           std::to_string(f.frame_id);
}

// Each frame ends in a semicolon, in stored order. A trace without frames gives {}, which callers
// with an optional trace can tell from the dash of an absent one.
std::string text(const php::StackTrace& st)
{
    std::string s = "{";
    for (const auto& f : st)
        s += text(f) + ";";
    return s + "}";
}

// The version suffix is quoted right after the release number, so an empty suffix still leaves a
// visible "" before the build. Token and trace parent are optional byte arrays, where b"" and a
// dash mean different things.
std::string text(const php::RInit& r)
{
    std::ostringstream o;
    o << "rinit id " << r->request_id.value() << " time " << t(r->time) << " php " << r->php_version.major << "."
      << r->php_version.minor << "." << r->php_version.release << q(r->php_version.suffix) << "/"
      << r->php_version.build << " node " << q(r->node_name) << " " << q(r->method) << " " << q(r->target)
      << " pid " << r->pid << " token " << opt(r->kite_token, bytes) << " tp " << opt(r->traceparent, bytes);
    return o.str();
}

std::string text(const php::RShutdown& r)
{
    std::ostringstream o;
    o << "rshutdown id " << r->request_id.value() << " time " << t(r->time) << " total " << t(r->total_time)
      << " code " << r->http_response_code << " mem " << r->memory_usage << "/" << r->memory_peak_usage << "/"
      << r->memory_limit;
    return o.str();
}

// The length is printed as stored, not computed from the data, so a length that disagrees with the
// text remains visible.
std::string text(const php::PostData& r)
{
    return "post id " + std::to_string(r->request_id.value()) + " " + q(r->content_type) + " " +
           std::to_string(r->content_length) + " " + q(r->data);
}

std::string text(const php::ResponseBody& r)
{
    return "body id " + std::to_string(r->request_id.value()) + " " + q(r->content_type) + " " +
           std::to_string(r->content_length) + " " + q(r->body);
}

std::string text(const php::RequestHeaders& r)
{
    return "reqh id " + std::to_string(r->request_id.value()) + " " + text(r->headers);
}

std::string text(const php::ResponseHeaders& r)
{
    return "resh id " + std::to_string(r->request_id.value()) + " " + text(r->headers);
}

std::string text(const php::Superglobals& r)
{
    return "sg id " + std::to_string(r->request_id.value()) + " " + text(r->variables);
}

std::string text(const php::ErrorData& r)
{
    std::ostringstream o;
    o << "error id " << r->request_id.value() << " time " << t(r->time) << " msg " << q(r->message) << " ";
    // The error variant is tested in order: undefined, then Error, and what is left is read as
    // Exception, where std::get would throw for another alternative. The E and X prefixes keep the
    // last two apart.
    if (std::holds_alternative<php::detail::ErrorData::undef_t>(r->error)) {
        o << "undef";
    } else if (const auto* e = std::get_if<php::Error>(&r->error)) {
        o << "E sev " << int(e->severity) << " type " << e->error_type << " " << q(e->error_type_str);
    } else {
        const auto& x = std::get<php::Exception>(r->error);
        o << "X " << q(x.class_name) << " code " << q(x.code);
    }
    o << " at " << opt(r->location, loc) << " st " << opt(r->stack_trace, [](const auto& s) { return text(s); });
    return o.str();
}

// The index of the details variant is printed because the details alone may not identify it: a
// slow function and a slow request both print just a duration.
std::string text(const monitor::Event& r)
{
    using E = monitor::detail::Event;
    std::ostringstream o;
    o << "event id " << r->request_id.value() << " time " << t(r->time) << " type " << r->type << " name "
      << q(r->name) << " ct " << r->codetrace << " fn " << opt(r->function, [](const auto& f) { return text(f); })
      << " st " << opt(r->stack_trace, [](const auto& s) { return text(s); }) << " details " << r->details.index()
      << " ";
    // if constexpr is required because the visitor is instantiated for each alternative, and a
    // branch naming members that a type lacks would not compile. Alternatives without a branch add
    // nothing after the index.
    std::visit(
        [&o](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, E::SlowFunctionExec> || std::is_same_v<D, E::SlowRequest>)
                o << t(d.duration);
            else if constexpr (std::is_same_v<D, E::HighMemoryUsage>)
                o << d.memory_usage;
            else if constexpr (std::is_same_v<D, E::PhpError>)
                o << d.error_type << " " << q(d.error_type_str) << " " << q(d.message) << " " << opt(d.location, loc);
            else if constexpr (std::is_same_v<D, E::CustomEvent>)
                o << q(d.type) << " " << q(d.text) << " " << text(d.user_data) << " sev " << d.severity;
        },
        r->details);
    return o.str();
}

std::string text(const kite::Functions& r)
{
    std::ostringstream o;
    o << "functions id " << r->request_id.value();
    for (const auto& f : r->functions)
        o << " [" << f.is_user << " " << q(f.function_name) << " " << opt(f.location, loc) << " x" << f.times_called
          << " " << t(f.duration_inclusive) << " " << t(f.duration_exclusive) << "]";
    return o.str();
}

std::string text(const kite::Storage& r)
{
    std::ostringstream o;
    o << "storage id " << r->request_id.value() << " ns " << q(r->name_space);
    for (const auto& e : r->entries) {
        o << " [" << q(e.key);
        for (const auto& d : e.data)
            o << " " << bytes(d);
        o << "]";
    }
    return o.str();
}

// Links between queries, connections and transactions are printed as ids, not as pointers or
// nested dumps, so two separately built records can match. A query on connection 1 without a
// transaction shows c1 t-.
std::string text(const kite::SqlQueries& r)
{
    std::ostringstream o;
    o << "sql id " << r->request_id.value();
    // The cast prints the type as a number, whatever the enum's underlying type is.
    for (const auto& c : r->connections)
        o << " C" << c->id << ":" << int(c->type) << q(c->dsn);
    for (const auto& tr : r->transactions)
        o << " T" << tr->id << ":p" << (tr->parent ? std::to_string(tr->parent->id) : "-") << ":r"
          << opt(tr->rows, [](int v) { return std::to_string(v); }) << ":" << t(tr->duration);
    for (const auto& qy : r->queries)
        o << " Q" << int(qy->type) << "/" << int(qy->connection_type) << "/" << int(qy->status) << " "
          << q(qy->sql_query) << " f" << qy->flags << " err "
          << opt(qy->error, [](const kite::SqlError& e) { return q(e.message); }) << " " << t(qy->duration) << " r"
          << opt(qy->rows, [](int v) { return std::to_string(v); }) << " c"
          << (qy->connection ? std::to_string(qy->connection->id) : "-") << " t"
          << (qy->transaction ? std::to_string(qy->transaction->id) : "-") << " st "
          << opt(qy->stack_trace, [](const auto& s) { return text(s); });
    return o.str();
}

std::string text(const codetrace::Header& r)
{
    std::ostringstream o;
    o << "ct id " << r->request_id.value() << " reason " << int(r->dump_reason) << " ";
    // Room for two hex digits and the terminating zero. Reading each byte as uint8_t keeps high
    // values from being sign-extended, so 0xff prints as ff and 0x0a as 0a.
    char buf[4];
    for (uint8_t b : r->header) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        o << buf;
    }
    return o.str();
}

} // namespace recordtext
