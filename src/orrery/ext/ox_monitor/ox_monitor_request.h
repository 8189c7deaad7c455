#pragma once
// What monitoring keeps of a PHP request in flight: the start data it stores with an event of the
// request, and the request's superglobal variables as they arrive.

#include <data/php_request_id.h>
#include <data/php_rinit.h>
#include <data/php_superglobals.h>
#include <otel_trace_context.h>

#include <VTime.h>
#include <VVariant.h>

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Monitor {

class Request {
public:
    // Variable name -> value, per superglobal name.
    using Variables = QHash<QString, VVariant>;
    using SuperglobalTable = QHash<QString, Variables>;

    explicit Request(const orrery::data::php::RInit& rinit);

    // Keeps the record as it came (a shared handle, no copy): a superglobal of 16 MiB copied on the
    // main thread would hold every client up. A record whose superglobals a later one all replaces
    // is let go.
    void merge_superglobals(const orrery::data::php::Superglobals& superglobals);

    // The table made where it is read (a database thread): `superglobals`, then every superglobal of
    // the kept records whose name is a string and whose value is an array, each replacing the table
    // the request had under that name. Every variable with a string name is kept with its value's
    // kind: text, bool, integer, double or JSON, any other kind as null.
    SuperglobalTable superglobal_table() const;

    // One superglobal of the kept records, in place.
    struct SuperglobalArray {
        std::string_view name;                          // UTF-8
        const orrery::data::php::VornArray* variables; // the variables with a string name count
    };
    // The same superglobals as superglobal_table() holds, without making the table (the writer's
    // thread pays for no copy of a name or a value), when no superglobal name repeats, no variable
    // name repeats within one, every such name is valid UTF-8 and none was set by hand: the usual
    // request. False otherwise, and the caller makes the table. `names` is scratch space.
    bool superglobal_arrays(std::vector<SuperglobalArray>& arrays, std::vector<std::string_view>& names) const;

    orrery::data::php::RequestId request_id;
    VTime::Timestamp time;
    int32_t php_major_version = 0;
    int32_t php_minor_version = 0;
    int32_t php_release = 0;
    QString method;
    QString url;
    QString node_name;
    // Present exactly when the start data carried a traceparent, valid or not.
    std::optional<Orrery::OTel::TraceContext> trace_context;
    int32_t pid = 0;
    // Variables known apart from the records (a request built by hand).
    SuperglobalTable superglobals;

private:
    QList<orrery::data::php::Superglobals> m_superglobal_records;
};

} // namespace Monitor
