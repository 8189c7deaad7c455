// The ct namespace through the real daemon: a system session on the local socket with every bit
// (each method's result and refusals, the trace-object rules on planted rows, the JSON file rules,
// deletions and notifications), and seeded local users over TCP with and without each bit, whose
// notifications end with their subscription, their session or their read bit.

#include "ct_daemon.h"

#include "../ox_sess/seeded_users.h"

#include <isession.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using namespace cttest;
using TransportTest::JsonLineClient;

// Code and message are joined into one text, such as "-32602 Invalid count", so that one
// comparison checks both. A reply without an error gives "0 " and so matches none of the refusals
// expected below.
QString error(const QJsonObject& reply)
{
    const QJsonObject e = reply.value("error").toObject();
    return QStringLiteral("%1 %2").arg(e.value("code").toInt()).arg(e.value("message").toString());
}

// Used both to compare and to print. QJsonObject keeps its keys sorted, so the order in which an
// expected object is written does not matter, and a failed comparison shows both texts in full.
std::string shown(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The text is wrapped in an array because QJsonDocument parses only an object or an array at the
// top level, while the tests also send a bare string. Text that does not parse gives an undefined
// value.
QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Each test gets its own daemon with one simulated node connected to it. The helpers run a real
// request through that node or write rows and files behind the daemon's back.
class CtApi : public CtDaemon
{
protected:
    void SetUp() override
    {
        CtDaemon::SetUp();
        ASSERT_TRUE(start()) << daemon.log().toStdString();
        ASSERT_TRUE(node.connect("web1", "host1").isOk());
    }

    // One traced request of the node, until its trace is processed; its id.
    qint64 traced()
    {
        // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        // A failed request goes on as id -1, and the wait for status 3 (processed) then reports
        // the failure with the daemon's log.
        const auto id = node.playRequest();
        EXPECT_TRUE(id);
        EXPECT_TRUE(waitStatus(id.value_or(-1), 3)) << daemon.log().toStdString();
        return qint64(id.value_or(-1));
    }

    // A catalogue row written into the database: the status, the JSON file's name, the node's name.
    void plant(qint64 id, int status, const QString& json = QString(), const QString& node_name = QStringLiteral("planted"),
               qint64 time_usec = 1700000000999999)
    {
        // Rows that share a node name repeat this statement, and its outcome is not checked: the
        // next statement finds the node's id by its name.
        scalar(QStringLiteral("INSERT INTO codetracing_nodes (name) VALUES ('%1')").arg(node_name));
        // The placeholders are filled by number, not by place, so the time (%5) comes last in the
        // arg() chain although it stands before the status. Target 1 is expected to be the URL of
        // an earlier traced() request, so call that first. The sizes 10 and 5 make a "trace_size"
        // of 15, and the default time ends in 999999 microseconds so that rounding up instead of
        // cutting to 1700000000 seconds would show.
        scalar(QStringLiteral("INSERT INTO codetracing_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                              "status, filename, size, processed_filename, processed_size) VALUES (%1, 7, 1, (SELECT id "
                              "FROM codetracing_nodes WHERE name='%2'), %5, %3, '', 10, '%4', 5)")
                   .arg(id)
                   .arg(node_name)
                   .arg(status)
                   .arg(json)
                   .arg(time_usec));
    }

    void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // The trace events kept by the client after a call has passed every notification before it.
    static QStringList traceEvents(JsonLineClient& c)
    {
        // The version call needs no permission bit, so this also works for a user who may no
        // longer read. Events already taken by wait_event() are not seen again here.
        c.call("ct.version");
        QStringList events;
        for (const QString& event : c.take_events())
            if (event.startsWith("ct.trace_"))
                events << event;
        return events;
    }

    // Built with the fixture, before SetUp() starts the daemon, so the endpoint has to be known by
    // then; the node connects only in SetUp(). As a member of the derived class it is destroyed
    // before anything the base class owns.
    nodesim::RpcNode node{context, daemon.endpoint()};
};

// The steps share one daemon and one catalogue and build on each other: the row counts, the
// positions in the list and the empty event lists hold only in this order.
TEST_F(CtApi, SystemSessionOnTheLocalSocket)
{
    JsonLineClient& c = client;
    EXPECT_EQ(c.call("ct.version").value("result").toObject(), (QJsonObject{{"major", 1}, {"minor", 3}}));
    EXPECT_EQ(c.call("ct.subscribe").value("result"), "OK");
    EXPECT_EQ(c.call("ct.subscribe").value("result"), "OK");

    // One notification per event, however often the session subscribed.
    const qint64 id = traced();
    const QJsonObject stored = c.wait_event("ct.trace_stored");
    const QJsonObject processed = c.wait_event("ct.trace_status");
    // The fixture built again under the same id gives the size of the dump the node sent. The
    // stored event counts the dump alone, the processed one the dump and the JSON file together.
    const qint64 dump = qint64(nodesim::fixtureDump(uint32_t(id)).size());
    const qint64 json_size = QFileInfo(jsonPath(id)).size();
    // The time is copied from the event itself, so this comparison says nothing about it; the next
    // check at least requires a number.
    EXPECT_EQ(shown(stored.value("params").toObject()),
              shown(QJsonObject{{"request_id", id}, {"status", "stored"}, {"dump_reason", "request"},
                                {"url", "/index.php?x=1"}, {"node_name", "node-sim"},
                                {"time_sec", stored.value("params")["time_sec"]}, {"trace_size", dump}}));
    EXPECT_TRUE(stored.value("params")["time_sec"].isDouble());
    EXPECT_EQ(shown(processed.value("params").toObject()),
              shown(QJsonObject{{"request_id", id}, {"status", "processed"}, {"size", dump + json_size}}));
    EXPECT_TRUE(traceEvents(c).isEmpty());

    // has_trace: the id truncated; strings, negatives and ids beyond 32 bits refused.
    EXPECT_EQ(c.call("ct.has_trace", json(QStringLiteral(R"({"request_id": %1.9})").arg(id).toUtf8())).value("result"), true);
    EXPECT_EQ(c.call("ct.has_trace", json(R"({"request_id": 999999})")).value("result"), false);
    // 4294967296 is 2^32, so cutting the sum to 32 bits would give the id of the existing trace
    // and the answer true instead of a refusal.
    for (const QByteArray& params : {QByteArray(R"({"request_id": "1"})"), QByteArray(R"({"request_id": -1})"),
                                     QByteArray::number(4294967296LL + id).prepend(R"({"request_id": )").append("}"),
                                     QByteArray(R"({})"), QByteArray(R"([1])"), QByteArray(R"("x")")})
        EXPECT_EQ(error(c.call("ct.has_trace", json(params))), "-32602 Invalid parameter(s)") << params.toStdString();
    EXPECT_EQ(error(c.call("ct.has_trace")), "-32602 Invalid parameter(s)");

    // get_trace: the JSON file with the trace keys, without "status".
    QJsonObject expected = QJsonDocument::fromJson(file_bytes(jsonPath(id))).object();
    // These keys are laid over the file's own. All but one equal those of the stored event;
    // "trace_size" has grown by the JSON file since then.
    for (const char* key : {"request_id", "dump_reason", "url", "node_name", "time_sec", "trace_size"})
        expected.insert(QLatin1String(key), std::string(key) == "trace_size" ? QJsonValue(dump + json_size)
                                                                               : stored.value("params")[QLatin1String(key)]);
    EXPECT_EQ(c.call("ct.get_trace", json(QStringLiteral(R"({"request_id": %1})").arg(id).toUtf8())).value("result").toObject(),
              expected);

    // Rows of every kind: not processed, no file name, a file outside the trace folder, broken
    // and non-object JSON, status 0 and 7, an empty node name.
    write(daemon.path("outside.json"), "{}");
    write(jsonPath(503), "not json");
    write(jsonPath(504), "[1]");
    plant(500, 2);
    plant(501, 3);
    plant(502, 3, daemon.path("outside.json"));
    plant(503, 3, jsonPath(503));
    plant(504, 3, jsonPath(504));
    plant(505, 0, QString(), QString());
    plant(506, 7);
    plant(507, 3, QString(), QStringLiteral("later"), 3000000000000000); // beyond 2038
    // A missing row (999) and an unprocessed one (500) look the same to the caller, an invalid
    // parameter. Trouble with the file of a processed trace is an internal error, -32603.
    for (const auto& [rid, refusal] : {std::pair{500, "-32602 No such trace"}, {501, "-32603 Missing path"},
                                       {502, "-32603 JSON file open error"}, {503, "-32603 JSON file error"},
                                       {504, "-32603 JSON file error"}, {999, "-32602 No such trace"}})
        EXPECT_EQ(error(c.call("ct.get_trace", QJsonObject{{"request_id", rid}})), refusal) << rid;
    // The caller gets only the short message; the path and the reason go to the log.
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Failed to open Code Trace json file %1 : not inside").arg(daemon.path("outside.json"))));

    // get_traces: newest first, at most "count".
    QJsonArray all = c.call("ct.get_traces").value("result").toArray();
    // Nine rows are the traced request and the planted 500 to 507. Rows with the same time are
    // expected by falling id: 507, 506 and so on down to 500, then the traced one, which is at
    // index 7 once 507 has been removed.
    ASSERT_EQ(all.size(), 9);
    EXPECT_EQ(all[0].toObject().value("time_sec").toInteger(), 3000000000) << "seconds need 64 bits";
    all.removeFirst();
    EXPECT_EQ(shown(all[0].toObject()),
              shown(QJsonObject{{"request_id", 506}, {"node_name", "planted"}, {"time_sec", 1700000000}, {"trace_size", 15},
                                {"url", "/index.php?x=1"}}))
        << "no reason text for 7, no status for 7";
    EXPECT_EQ(shown(all[1].toObject()),
              shown(QJsonObject{{"request_id", 505}, {"status", ""}, {"time_sec", 1700000000}, {"trace_size", 15},
                                {"url", "/index.php?x=1"}}))
        << "status 0 is the empty text, an empty node name no key";
    EXPECT_EQ(all[7].toObject().value("request_id").toInteger(), id);
    EXPECT_EQ(c.call("ct.get_traces", json(R"({"count": 2})")).value("result").toArray().size(), 2);
    // A count above the number of rows is no error, and an object without "count" acts like no
    // parameters at all.
    EXPECT_EQ(c.call("ct.get_traces", json(R"({"count": 100000})")).value("result").toArray().size(), 9);
    EXPECT_EQ(c.call("ct.get_traces", json("{}")).value("result").toArray().size(), 9);
    // A fraction is refused here, unlike the id of has_trace, which is cut to a whole number.
    for (const char* count : {"0", "-5", "2.5", "\"10\""})
        EXPECT_EQ(error(c.call("ct.get_traces", json(QByteArray(R"({"count": )") + count + "}"))), "-32602 Invalid count")
            << count;
    EXPECT_EQ(error(c.call("ct.get_traces", json("[]"))), "-32602 Invalid parameter(s)");

    // A processed file larger than any reply may carry is refused, not sent.
    write(jsonPath(508), "{\"a\": \"" + QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT, 'x') + "\"}");
    plant(508, 3, jsonPath(508));
    EXPECT_EQ(error(c.call("ct.get_trace", QJsonObject{{"request_id", 508}})), "-32603 JSON file error");
    EXPECT_TRUE(daemon.log().contains("too large for a reply"));

    // delete_trace: every entry is checked before any is deleted.
    EXPECT_EQ(error(c.call("ct.delete_trace", json(R"({"request_id": []})"))), "-32602 Invalid parameter(s)");
    // The valid id comes first, so deleting while still checking the list would already have
    // removed the trace. The status, the dump file and the absence of events afterwards show that
    // it was left alone.
    EXPECT_EQ(error(c.call("ct.delete_trace", QJsonObject{{"request_id", QJsonArray{id, -1}}})),
              "-32602 Invalid parameter(s)");
    EXPECT_EQ(error(c.call("ct.delete_trace", QJsonObject{{"request_id", QJsonArray{id, 1.5}}})),
              "-32602 Invalid parameter(s)");
    EXPECT_EQ(status(id), 3);
    EXPECT_TRUE(QFile::exists(dumpPath(id)));
    EXPECT_TRUE(traceEvents(c).isEmpty());
    // An unknown id in the list is neither an error nor an event: two ids are sent and one
    // notification follows.
    EXPECT_EQ(c.call("ct.delete_trace", QJsonObject{{"request_id", QJsonArray{id, 777777}}}).value("result"), "OK");
    EXPECT_EQ(status(id), 0);
    EXPECT_FALSE(QFile::exists(dumpPath(id)));
    EXPECT_FALSE(QFile::exists(jsonPath(id)));
    EXPECT_EQ(traceEvents(c), QStringList{"ct.trace_status"});
    // A single number is accepted in place of an array. The row's deletion is answered and
    // announced as usual even though its JSON file is left where it is.
    EXPECT_EQ(c.call("ct.delete_trace", json(R"({"request_id": 502})")).value("result"), "OK");
    EXPECT_TRUE(QFile::exists(daemon.path("outside.json"))) << "a file outside the trace folder stays";
    EXPECT_EQ(traceEvents(c), QStringList{"ct.trace_status"});

    EXPECT_EQ(c.call("ct.load_default_functions").value("result"), "OK");
    EXPECT_EQ(error(c.call("ct.nope")), "-32601 Method not found");

    // Unsubscribed, the session hears nothing more.
    EXPECT_EQ(c.call("ct.unsubscribe").value("result"), "OK");
    // One unsubscribe has ended both earlier subscribe calls, so a second finds nothing to end.
    EXPECT_EQ(error(c.call("ct.unsubscribe")), "-32000 Invalid session");
    traced();
    EXPECT_TRUE(traceEvents(c).isEmpty());
}

TEST_F(CtApi, LocalUsersOverTcpWithAndWithoutEachBit)
{
    SessTest::SeededUsers users;
    ASSERT_TRUE(users.open(daemon.path("user.db"), "ct")) << daemon.log().toStdString();
    struct User {
        const char* name;
        unsigned bits;
    };
    // Each user holds at most one bit, so a method that tested the wrong bit, or accepted just any
    // bit, would give a wrong answer for at least one of them.
    const User people[] = {{"reader", 4}, {"writer", 2}, {"executor", 1}, {"nobody", 0}};
    for (const User& u : people)
        users.seed(u.name, u.bits);
    // Without a processed trace get_trace would answer the reader with an error, which could not
    // be told from a refusal by the check for "result".
    const qint64 id = traced();

    struct Call {
        const char* method;
        QJsonValue params;
        unsigned bit;
    };
    // The order matters: unsubscribing without a subscription is an error, so subscribe goes
    // first. The deletion names an unknown id, which is answered "OK" and leaves the trace in
    // place for the users that follow.
    const Call calls[] = {
        {"ct.version", QJsonValue(), 0},
        {"ct.has_trace", QJsonObject{{"request_id", id}}, 4},
        {"ct.get_traces", QJsonValue(), 4},
        {"ct.get_trace", QJsonObject{{"request_id", id}}, 4},
        {"ct.subscribe", QJsonValue(), 4},
        {"ct.unsubscribe", QJsonValue(), 4},
        {"ct.load_default_functions", QJsonValue(), 2},
        {"ct.delete_trace", QJsonObject{{"request_id", 424242}}, 1},
    };
    for (const User& u : people) {
        JsonLineClient tcp;
        ASSERT_TRUE(tcp.connect_tcp(tcpPort));
        ASSERT_TRUE(tcp.login(u.name, SessTest::SeededUsers::password(u.name)).contains("result")) << u.name;
        for (const Call& call : calls) {
            // A null value stands for a call sent without parameters.
            const QJsonObject reply = call.params.isNull() ? tcp.call(call.method) : tcp.call(call.method, call.params);
            // The writer has 2, and 2 & 4 is 0, so the reading methods must refuse him; a bit of 0
            // marks a method open to every logged-in user.
            if (call.bit == 0 || (u.bits & call.bit))
                EXPECT_TRUE(reply.contains("result")) << u.name << " " << call.method << " " << shown(reply);
            else
                EXPECT_EQ(error(reply), "-32000 Not authorized") << u.name << " " << call.method;
        }
    }
    EXPECT_TRUE(daemon.log().contains("Authorization failed; user local://")) << daemon.log().toStdString();

    // A session without a user is refused before the namespace.
    JsonLineClient anonymous;
    ASSERT_TRUE(anonymous.connect_tcp(tcpPort));
    // The version needs no bit, so this refusal can only come from the missing login. The code is
    // the same as for a missing bit; the message differs.
    EXPECT_EQ(error(anonymous.call("ct.version")), "-32000 Temporary session");

    // Two readers subscribe: each hears each event once.
    users.seed("ann", 4);
    users.seed("bob", 4);
    JsonLineClient ann, bob;
    for (JsonLineClient* c : {&ann, &bob}) {
        ASSERT_TRUE(c->connect_tcp(tcpPort));
        const QString name = c == &ann ? "ann" : "bob";
        ASSERT_TRUE(c->login(name, SessTest::SeededUsers::password(name)).contains("result"));
        ASSERT_EQ(c->call("ct.subscribe").value("result"), "OK");
    }
    traced();
    for (JsonLineClient* c : {&ann, &bob}) {
        // Taking the status event must leave exactly one stored event, so a second copy of either
        // would fail the next check.
        EXPECT_FALSE(c->wait_event("ct.trace_status").isEmpty());
        EXPECT_EQ(traceEvents(*c), QStringList{"ct.trace_stored"});
    }

    // Bob loses the read bit (seen at his next login): he is dropped with a warning. Ann's session
    // ends: nothing reaches it. Carol still hears.
    users.setBits("bob", 0);
    // A second connection logs in as Bob to make the daemon see his new bits. The first one stays
    // open with its subscription, and it is the one checked for silence below.
    JsonLineClient bobAgain;
    ASSERT_TRUE(bobAgain.connect_tcp(tcpPort));
    ASSERT_TRUE(bobAgain.login("bob", SessTest::SeededUsers::password("bob")).contains("result"));
    // Ann never unsubscribes, so the next trace meets a subscription whose session is gone, and
    // Carol must still be served.
    ASSERT_TRUE(ann.call("session.destroy").contains("result"));
    users.seed("carol", 4);
    JsonLineClient carol;
    ASSERT_TRUE(carol.connect_tcp(tcpPort));
    ASSERT_TRUE(carol.login("carol", SessTest::SeededUsers::password("carol")).contains("result"));
    ASSERT_EQ(carol.call("ct.subscribe").value("result"), "OK");
    traced();
    // Carol's event shows that this trace was announced, which gives meaning to the empty list
    // found for Bob.
    EXPECT_FALSE(carol.wait_event("ct.trace_status").isEmpty());
    EXPECT_TRUE(traceEvents(bob).isEmpty());
    EXPECT_TRUE(daemon.log().contains("may no longer read 'ct'; its subscription is removed"));
}

} // namespace
