#include "data/node_message_shapes.h"

// Field numbers as the node protocol's message definitions (vorn/*.proto, orrery/*.proto) give them.

namespace orrery::data::shapes {

namespace {

using S = WireShape;
constexpr auto Text = S::Text;
constexpr auto Opaque = S::Opaque;
constexpr auto Child = S::Child;
constexpr auto Entries = S::Entries;
constexpr auto TextEntries = S::TextEntries;

namespace legacy {

// vorn.protobuf.VornPHP: values (no arrays inside them), arrays, stack traces.
const S value{{{3, Text}, {6, Text}, {7, Opaque}}, {}};
const S element{{{1, Text}, {3, Child, &value}}, {{1}}};
const S array{{{1, Entries, &element}}, {}};
const S frame{{{1, Text}, {2, Text}, {3, Child, &array}}, {{1}}};
const S stackTrace{{{1, Entries, &frame}}, {}};

// vorn.protobuf.Kite
const S function{{{1, Text}, {2, Text}, {3, Opaque}, {4, Opaque}}, {{1}}};
const S functions{{{1, Entries, &function}}, {}};
const S storageEntry{{{1, Text}, {2, TextEntries}}, {{1}}};
const S storage{{{1, Entries, &storageEntry}, {2, Text}}, {{2}}};
const S sqlConnection{{{3, Text}}, {{3}}};
const S sqlConnections{{{1, Entries, &sqlConnection}}, {}};
const S sqlTransaction{{{3, Opaque}}, {}};
const S sqlTransactions{{{1, Entries, &sqlTransaction}}, {}};
const S sqlError{{{1, Text}}, {}};
const S sqlQuery{{{1, Text}, {5, Child, &sqlError}, {6, Opaque}, {7, Child, &stackTrace}}, {{1}}};
const S sqlQueries{{{1, Entries, &sqlQuery}}, {}};
const S error{{{1, Text}, {2, Text}, {3, Text}, {4, Text}, {5, Opaque}, {6, Child, &stackTrace}}, {{4}}};

// vorn.protobuf.Monitor
const S functionData{{{1, Text}, {2, Text}, {3, Child, &array}}, {}};
const S phpErrorData{{{1, Text}, {2, Text}, {3, Text}}, {}};
const S customData{{{1, Text}, {2, Text}, {3, Child, &value}}, {}};
const S event{{{1, Text},
               {4, Opaque},
               {5, Child, &functionData},
               {6, Opaque},
               {8, Child, &phpErrorData},
               {9, Child, &customData},
               {10, Entries, &frame}},
              {{1}}};

// vorn.protobuf.VornPHP and Kite: the request's start and end, its headers (lines of text), its
// superglobals (entries of variables, each a value and maybe its old value), its bodies.
const S requestStart{{{1, Text}, {2, Text}, {3, Text}, {4, Text}, {5, Opaque}, {6, Opaque}}, {}};
const S requestEnd{{{1, Opaque}}, {}};
const S headers{{{1, TextEntries}}, {}};
const S variable{{{1, Text}, {2, Child, &value}, {3, Child, &value}}, {}};
const S superglobalEntry{{{1, Text}, {2, Entries, &variable}}, {}};
const S superglobals{{{1, Entries, &superglobalEntry}}, {}};
const S body{{{1, Text}, {2, Text}}, {}};

} // namespace legacy

namespace v3 {

// orrery.rpc.php.v1: values, which nest arrays, objects and resources, and stack traces.
extern const S value;
const S element{{{2, Text}, {3, Child, &value}}, {{2}}};
const S array{{{1, Entries, &element}}, {}};
const S object{{{1, Text}, {2, Child, &array}, {3, Child, &value}}, {}};
const S resource{{{1, Text}, {2, Child, &value}}, {}};
const S value{{{5, Text}, {6, Child, &array}, {7, Child, &object}, {8, Child, &resource}, {9, Text}, {10, Opaque}}, {}};
const S location{{{1, Text}}, {}};
const S errorType{{{1, Text}}, {}};
const S function{{{1, Text}, {2, Child, &location}, {3, Child, &array}, {4, Child, &value}}, {}};
const S frame{{{1, Child, &function}}, {{1, 1}}};
const S stackTrace{{{1, Entries, &frame}}, {}};
const S error{{{1, Text}, {2, Child, &errorType}, {3, Child, &location}, {4, Child, &stackTrace}}, {}};
const S exception{{{1, Text}, {2, Text}, {3, Text}, {4, Child, &location}, {5, Child, &stackTrace}}, {}};
const S errorEvent{{{1, Child, &error}, {2, Child, &exception}}, {}};
// The start and end data are decoded apart; the job is a number.
const S phpNotification{{{1, Opaque}, {2, Opaque}, {3, Opaque}, {4, Opaque}, {5, Child, &errorEvent}, {6, Opaque}},
                        {{5, 1, 1}, {5, 2, 3}}};

// The whole notification: its start and end data with their headers, superglobals and bodies.
const S phpVersion{{{1, Text}}, {}};
const S info{{{1, Text}, {2, Child, &phpVersion}}, {}};
const S postData{{{1, Text}, {2, Text}}, {}};
const S request{{{1, Text}, {2, Text}, {3, Text}, {4, Text}, {5, Child, &array}, {6, Child, &postData}}, {}};
const S rinit{{{1, Child, &info}, {2, Child, &request}, {3, Child, &array}}, {}};
const S responseBody{{{1, Text}, {2, Text}}, {}};
const S response{{{1, Child, &array}, {2, Child, &responseBody}}, {}};
const S rshutdown{{{1, Opaque}, {2, Child, &response}, {3, Opaque}, {4, Child, &array}}, {}};
const S phpWhole{{{1, Opaque}, {2, Opaque}, {3, Child, &rinit}, {4, Child, &rshutdown}, {5, Child, &errorEvent}, {6, Opaque}},
                 {}};

// orrery.rpc.kite.v1
const S kiteFunction{{{1, Text}, {2, Child, &location}, {3, Opaque}}, {{1}}};
const S kiteFunctions{{{1, Entries, &kiteFunction}}, {}};
const S storageEntry{{{1, Text}, {2, TextEntries}}, {{1}}};
const S storage{{{1, Entries, &storageEntry}, {2, Text}}, {}};
const S sqlConnection{{{3, Text}}, {{3}}};
const S sqlTransaction{{{2, Opaque}}, {}};
const S sqlError{{{1, Text}}, {}};
const S sqlQuery{{{1, Text}, {2, Child, &sqlError}, {3, Opaque}, {4, Child, &stackTrace}}, {{1}}};
const S sqlQueries{{{1, Entries, &sqlConnection}, {2, Entries, &sqlTransaction}, {3, Entries, &sqlQuery}}, {}};
const S kiteNotification{{{1, Opaque}, {3, Child, &kiteFunctions}, {4, Child, &storage}, {5, Child, &sqlQueries}},
                         {{4, 2}}};

// orrery.rpc.monitor.v1
const S functionEvent{{{1, Child, &function}, {2, Child, &stackTrace}, {3, Opaque}}, {}};
const S phpErrorEvent{{{1, Child, &error}}, {}};
const S customEvent{{{1, Text}, {2, Text}, {3, Child, &value}, {4, Child, &stackTrace}}, {}};
const S monitorNotification{{{1, Text},
                             {2, Opaque},
                             {3, Opaque},
                             {5, Child, &functionEvent},
                             {6, Child, &functionEvent},
                             {7, Child, &phpErrorEvent},
                             {8, Opaque},
                             {9, Opaque},
                             {10, Child, &customEvent}},
                            {{1}}};

} // namespace v3

} // namespace

const WireShape& legacyFunctions() { return legacy::functions; }
const WireShape& legacyStorage() { return legacy::storage; }
const WireShape& legacySqlConnections() { return legacy::sqlConnections; }
const WireShape& legacySqlTransactions() { return legacy::sqlTransactions; }
const WireShape& legacySqlQueries() { return legacy::sqlQueries; }
const WireShape& legacyError() { return legacy::error; }
const WireShape& legacyMonitorEvent() { return legacy::event; }

const WireShape& legacyRequestStart() { return legacy::requestStart; }
const WireShape& legacyRequestEnd() { return legacy::requestEnd; }
const WireShape& legacyHeaders() { return legacy::headers; }
const WireShape& legacySuperglobals() { return legacy::superglobals; }
// The Monitor form's variables have no old value: its field 3 is unknown and left out.
const WireShape& legacyServerVariables() { return legacy::superglobals; }
const WireShape& legacyBody() { return legacy::body; }
const WireShape& phpNotification() { return v3::phpWhole; }

const WireShape& kiteNotification() { return v3::kiteNotification; }
const WireShape& monitorNotification() { return v3::monitorNotification; }
const WireShape& phpErrorNotification() { return v3::phpNotification; }

} // namespace orrery::data::shapes
