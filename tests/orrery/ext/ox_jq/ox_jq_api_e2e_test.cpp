// The `jq` namespace end to end on each engine: the real orreryd with the sessions, the
// configuration store, the socket transports and the job queue; users seeded in the user
// database with only read, only write or all three bits on "jq" talk over TCP, the local socket
// speaks as the system user. Every queue method with its refusals, an export that imports back,
// and the notifications that each subscription filter lets through.

#include "jq_api_e2e_support.h"

#include <QUuid>

using namespace jqtest;

namespace {

// The fixture adds nothing of its own; it gives the tests a suite name to share with the
// instantiation at the end, which runs each of them once per engine. user() supplies a logged-in
// client for a seeded account, local is the client on the local socket, and daemon gives access to
// the server's log and paths.
class JqApiE2E : public ApiDaemonFixture
{
};

// Follows one queue through its whole life: created as mail, renamed to post, suspended, activated
// and deleted. The steps lean on each other, so moving or removing one can change what later
// checks see. mail_id is kept because the id outlives both the rename and the deletion.
TEST_P(JqApiE2E, MethodsByPermissionBit)
{
    // The refusals below fix what each account may do: writer cannot even read a queue, reader
    // cannot suspend or export, and admin2 carries the calls that create, change and delete.
    auto nobody = user("nobody");
    auto reader = user("reader");
    auto writer = user("writer");
    auto admin = user("admin2");

    // Any logged-in user reads the version; names match with case and whole.
    EXPECT_EQ(shown(nobody->call("jq.version", json("[1]")).value("result").toObject()), R"({"major":1,"minor":6})");
    // admin2 makes these calls so that a missing permission cannot be the cause of the error. The
    // third name differs from a real one only by its trailing space.
    for (const char* method : {"jq.Version", "jq.get_Queues", "jq.get_queues ", "jq.nothing"})
        EXPECT_EQ(error(admin->call(method)), "-32601 Method not found") << method;
    // Without a sections list the reply holds just these two parts; enums has to be asked for.
    // QJsonObject::keys() returns sorted names, so the comparison does not depend on the order in
    // the reply.
    EXPECT_EQ(reader->call("jq.info").value("result").toObject().keys(), (QStringList{"defaults", "version"}));
    EXPECT_EQ(reader->call("jq.info", json(R"({"sections": ["enums"]})")).value("result").toObject().value("enums")
                  .toObject().value("timezones").toArray().first(),
              QJsonValue("UTC"));
    EXPECT_EQ(error(reader->call("jq.info", json(R"({"sections": "enums"})"))),
              "-32602 Invalid 'sections' element; expected an array of strings");

    // Refused by the bit before any parameter is looked at.
    struct Refusal {
        JsonLineClient* client;
        const char* method;
    };
    const Refusal refusals[] = {
        {nobody.get(), "jq.info"},          {nobody.get(), "jq.get_queues"},   {writer.get(), "jq.get_queue"},
        {writer.get(), "jq.add_queue"},     {reader.get(), "jq.suspend_queue"}, {reader.get(), "jq.activate_queues"},
        {reader.get(), "jq.delete_queue"},  {reader.get(), "jq.export_queues"}, {writer.get(), "jq.import_queues"},
        {writer.get(), "jq.subscribe"},
    };
    // An array as params earns a -32602 from jq.get_queue once the caller may read, as a later
    // check shows for reader. Getting -32000 instead proves that the permission test comes first.
    for (const Refusal& r : refusals)
        EXPECT_EQ(error(r.client->call(r.method, json("[\"bad\"]"))), "-32000 Not authorized") << r.method;
    EXPECT_TRUE(daemon.log().contains("Authorization failed; user"));

    // A fresh system lists its default queue only.
    const QJsonArray queues = reader->call("jq.get_queues", json("[]")).value("result").toArray();
    ASSERT_EQ(queues.size(), 1) << daemon.log().toStdString();
    const QJsonObject first = queues.first().toObject();
    EXPECT_EQ(first.value("name"), QJsonValue("__default__"));
    EXPECT_EQ(first.value("default"), QJsonValue(true));
    EXPECT_EQ(first.value("status"), QJsonValue("running"));
    EXPECT_FALSE(first.contains("retry_mode"));
    // Taken from the reply and not assumed, so that the reads without a queue selector can be
    // compared with it later.
    const qint64 default_id = first.value("id").toInteger();

    // Create, read, change.
    const QJsonObject added = admin->call(
        "jq.add_queue", json(R"({"name": "mail", "priority": "HIGH", "retry_mode": "Reschedule",)"
                             R"( "job_defaults": {"type": "cli", "timeout": 30, "retry_delay_cap": 600}})"));
    // toInteger() gives 0 for a value that is not a number, so the type is checked first;
    // otherwise an error reply would carry on as queue id 0, which selects the default queue.
    ASSERT_TRUE(added.value("result").isDouble()) << shown(added);
    const qint64 mail_id = added.value("result").toInteger();
    EXPECT_EQ(error(admin->call("jq.add_queue", json(R"({"name": "mail"})"))).left(6), "-32602");
    EXPECT_EQ(error(admin->call("jq.add_queue", json("{}"))), "-32602 Missing 'name' parameter");
    EXPECT_EQ(error(admin->call("jq.add_queue", json(R"({"name": ""})"))), "-32602 Empty 'name' parameter");
    EXPECT_EQ(error(admin->call("jq.add_queue", json(R"({"name": "x", "queue": 1})"))), "-32602 Unexpected 'id' parameter");
    // A call with no params at all stops earlier than one with an empty object, which gets as far
    // as the name check.
    EXPECT_EQ(error(admin->call("jq.add_queue")), "-32602 Missing 'params' element");

    const QJsonObject mail = reader->call("jq.get_queue", json(R"({"queue": "mail"})")).value("result").toObject();
    EXPECT_EQ(mail.value("id").toInteger(), mail_id);
    // The values went in as HIGH and Reschedule and come back in lower case.
    EXPECT_EQ(mail.value("priority"), QJsonValue("high"));
    EXPECT_EQ(mail.value("retry_mode"), QJsonValue("reschedule"));
    EXPECT_EQ(mail.value("job_defaults").toObject().value("type"), QJsonValue("cli"));
    EXPECT_EQ(mail.value("job_defaults").toObject().value("retry_delay_cap"), QJsonValue(600));
    // Three ways of naming no particular queue lead to the default one: no params, an empty
    // object, and the id 0 inside a queue object. An empty name or a negative id is refused
    // instead.
    EXPECT_EQ(reader->call("jq.get_queue").value("result").toObject().value("id").toInteger(), default_id);
    EXPECT_EQ(reader->call("jq.get_queue", json("{}")).value("result").toObject().value("default"), QJsonValue(true));
    EXPECT_EQ(reader->call("jq.get_queue", json(R"({"queue": {"id": 0}})")).value("result").toObject().value("id").toInteger(),
              default_id);
    EXPECT_EQ(error(reader->call("jq.get_queue", json("[1]"))), "-32602 Invalid 'params' element; expected an object");
    EXPECT_EQ(error(reader->call("jq.get_queue", json(R"({"queue": ""})"))), "-32602 Invalid 'queue' element value ''");
    EXPECT_EQ(error(reader->call("jq.get_queue", json(R"({"queue": -1})"))), "-32602 Invalid 'queue' element value '-1'");
    EXPECT_EQ(error(reader->call("jq.get_queue", json(R"({"queue": "none"})"))), "-32602 No queue with the name 'none'");
    // The id goes in unquoted, so for an id of 2 the text is {"queue": 2}: a JSON number selects
    // by id, a JSON string by name.
    EXPECT_EQ(reader->call("jq.has_queue", json(QStringLiteral(R"({"queue": %1})").arg(mail_id).toUtf8())).value("result"),
              QJsonValue(true));
    // An unknown name is an answer here and not an error, unlike in jq.get_queue. The selector is
    // mandatory, though: there is no fallback to the default queue.
    EXPECT_EQ(reader->call("jq.has_queue", json(R"({"queue": "none"})")).value("result"), QJsonValue(false));
    EXPECT_EQ(error(reader->call("jq.has_queue")), "-32602 Missing 'params' element");
    EXPECT_EQ(error(reader->call("jq.has_queue", json("{}"))), "-32602 Missing 'queue' element");

    const QJsonObject renamed = admin->call(
        "jq.update_queue", json(R"({"queue": "mail", "name": "post", "suspended": true, "priority": "low"})"));
    // The reply is the id, not OK, and it is the one from the creation: a rename changes the name
    // under which the queue is found, not its identity.
    EXPECT_EQ(renamed.value("result").toInteger(), mail_id) << shown(renamed);
    EXPECT_EQ(error(admin->call("jq.update_queue", json(R"({"name": "x"})"))), "-32602 Missing 'queue' attribute");
    EXPECT_EQ(error(admin->call("jq.update_queue", json(R"({"queue": "__default__", "name": "other"})"))).left(6),
              "-32602");

    // Suspension, one queue and all of them; the local socket speaks as the system user. A queue's
    // worker takes the change on its own thread, so the new state shows a moment later.
    EXPECT_TRUE(becomes(*reader, "jq.is_queue_suspended", R"({"queue": "post"})", true));
    EXPECT_EQ(reader->call("jq.is_queue_suspended").value("result"), QJsonValue(false));
    // True needs all queues suspended. With post suspended and the default queue running the
    // answer is false; suspending the default queue, which is what the next call does by giving no
    // params, turns it to true.
    EXPECT_EQ(reader->call("jq.are_queues_suspended").value("result"), QJsonValue(false));
    EXPECT_EQ(writer->call("jq.suspend_queue").value("result"), QJsonValue("OK"));
    EXPECT_TRUE(becomes(*reader, "jq.are_queues_suspended", "null", true));
    EXPECT_EQ(local.call("jq.activate_queues").value("result"), QJsonValue("OK"));
    EXPECT_TRUE(becomes(local, "jq.is_queue_suspended", R"({"queue": "post"})", false));
    EXPECT_EQ(writer->call("jq.suspend_queues", json("[]")).value("result"), QJsonValue("OK"));
    EXPECT_TRUE(becomes(*reader, "jq.is_queue_suspended", "{}", true));
    // Both queues are suspended now and only post is woken; the default queue stays suspended
    // until the last call of the test.
    EXPECT_EQ(writer->call("jq.activate_queue", json(R"({"queue": "post"})")).value("result"), QJsonValue("OK"));
    EXPECT_TRUE(becomes(*reader, "jq.is_queue_suspended", R"({"queue": "post"})", false));

    // Deletion: never the default queue, never a running one.
    EXPECT_NE(error(admin->call("jq.delete_queue", json(R"({"queue": "__default__"})"))).left(5), "0 ");
    // post is running, so the refusal comes from its state. The deletion further down succeeds
    // only after the suspension has been seen to take effect; without that wait it could meet a
    // queue that still runs, although jq.suspend_queue has already answered OK.
    EXPECT_EQ(error(admin->call("jq.delete_queue", json(R"({"queue": "post"})"))).left(6), "-32603");
    EXPECT_EQ(writer->call("jq.suspend_queue", json(R"({"queue": "post"})")).value("result"), QJsonValue("OK"));
    EXPECT_TRUE(becomes(*reader, "jq.is_queue_suspended", R"({"queue": "post"})", true));
    EXPECT_EQ(admin->call("jq.delete_queue", json(R"({"queue": "post"})")).value("result"), QJsonValue("OK"));
    EXPECT_EQ(error(admin->call("jq.delete_queue", json(R"({"queue": "post"})"))), "-32602 No queue with the name 'post'");
    // The name stops resolving at once, but the id still finds the queue with the status deleted,
    // while jq.get_queues no longer lists it.
    const QJsonObject gone =
        reader->call("jq.get_queue", json(QStringLiteral(R"({"queue": %1})").arg(mail_id).toUtf8())).value("result").toObject();
    EXPECT_EQ(gone.value("status"), QJsonValue("deleted")) << shown(gone);
    EXPECT_EQ(reader->call("jq.get_queues").value("result").toArray().size(), 1);
    EXPECT_EQ(local.call("jq.activate_queues").value("result"), QJsonValue("OK"));
}

// Exports a known set, changes the system in two ways, imports the file and checks that names,
// ids, priorities and states are those of the moment of the export.
TEST_P(JqApiE2E, ExportedQueuesImportBack)
{
    auto admin = user("admin2");
    const qint64 a_id = admin->call("jq.add_queue", json(R"({"name": "a", "priority": "urgent"})")).value("result").toInteger();
    const qint64 b_id =
        admin->call("jq.add_queue", json(R"({"name": "b", "suspended": true, "job_defaults": {"timezone": "Europe/Berlin"}})"))
            .value("result")
            .toInteger();
    // A refused jq.add_queue has no numeric result and yields 0 here, so this stops the test
    // before the ids are compared after the import.
    ASSERT_GT(a_id, 0);
    ASSERT_GT(b_id, 0);

    const QJsonObject file = admin->call("jq.export_queues").value("result").toObject();
    const QJsonObject metadata = file.value("metadata").toObject();
    EXPECT_EQ(metadata.value("version"), QJsonValue("1.0"));
    // QUuid::fromString() returns a null id for malformed text, so one check covers a missing
    // value as well as an unreadable one.
    EXPECT_FALSE(QUuid::fromString(metadata.value("system_uuid").toString()).isNull()) << shown(metadata);
    EXPECT_TRUE(metadata.value("created_at").toString().endsWith('Z'));
    const QJsonArray queues = file.value("queues").toArray();
    ASSERT_EQ(queues.size(), 3) << shown(file);
    for (const QJsonValue& q : queues) {
        // The file does not carry the status; a suspended queue is marked by the boolean
        // suspended, as the export of b shows. The jobs array is there even though no job was ever
        // added.
        EXPECT_FALSE(q.toObject().contains("status"));
        EXPECT_TRUE(q.toObject().value("jobs").isArray());
    }
    const QJsonObject single = admin->call("jq.export_queue", json(R"({"queue": "b"})")).value("result").toObject();
    EXPECT_EQ(single.value("metadata").toObject().value("system_uuid"), metadata.value("system_uuid"));
    EXPECT_EQ(single.value("queue").toObject().value("suspended"), QJsonValue(true));
    EXPECT_EQ(single.value("queue").toObject().value("job_defaults").toObject().value("timezone"),
              QJsonValue("Europe/Berlin"));

    // Changes made after the export: the import puts the set back.
    admin->call("jq.update_queue", json(R"({"queue": "a", "priority": "low"})"));
    // c is not in the exported file, so the import has to remove it, not merely restore the queues
    // it knows.
    const qint64 c_id = admin->call("jq.add_queue", json(R"({"name": "c"})")).value("result").toInteger();
    ASSERT_GT(c_id, 0);
    EXPECT_EQ(error(admin->call("jq.import_queues", file)), "-32603 All the existing queues must be suspended");
    EXPECT_EQ(admin->call("jq.suspend_queues").value("result"), QJsonValue("OK"));
    // The import is refused while a queue still runs, and the OK to jq.suspend_queues does not yet
    // mean that the workers have stopped.
    EXPECT_TRUE(becomes(*admin, "jq.are_queues_suspended", "null", true));
    const QJsonObject imported = admin->call("jq.import_queues", file);
    ASSERT_EQ(imported.value("result"), QJsonValue("OK")) << shown(imported) << daemon.log().toStdString();

    const QJsonArray after = admin->call("jq.get_queues").value("result").toArray();
    QStringList names;
    for (const QJsonValue& q : after)
        names << q.toObject().value("name").toString();
    // The order of the list is not part of the check.
    names.sort();
    EXPECT_EQ(names, (QStringList{"__default__", "a", "b"}));
    const QJsonObject a = admin->call("jq.get_queue", json(R"({"queue": "a"})")).value("result").toObject();
    // The state comes from the file, not from the moment before the import: a was suspended a few
    // lines up and is running again, its priority is back from low to urgent, and b stays
    // suspended because it was exported so. Both keep their ids.
    EXPECT_EQ(a.value("id").toInteger(), a_id);
    EXPECT_EQ(a.value("priority"), QJsonValue("urgent"));
    EXPECT_EQ(a.value("status"), QJsonValue("running"));
    const QJsonObject b = admin->call("jq.get_queue", json(R"({"queue": "b"})")).value("result").toObject();
    EXPECT_EQ(b.value("id").toInteger(), b_id);
    EXPECT_EQ(b.value("status"), QJsonValue("suspended"));
    EXPECT_EQ(error(admin->call("jq.get_queue", json(R"({"queue": "c"})"))), "-32602 No queue with the name 'c'");

    // One queue back from its own file; refusals of the import parser reach the caller.
    EXPECT_EQ(error(admin->call("jq.import_queue", json(R"({"queue": "b"})"))),
              "-32602 Invalid 'queue' element; expected an object");
    // Queue a is running at this point, so a single import, unlike jq.import_queues, does not need
    // all the queues suspended; b itself is.
    EXPECT_EQ(admin->call("jq.import_queue", single).value("result"), QJsonValue("OK")) << daemon.log().toStdString();
    // One well-formed element does not save the list. The answer is -32602 although a is running,
    // so the file is parsed before the check that all queues are suspended.
    EXPECT_EQ(error(admin->call("jq.import_queues", json(R"({"queues": [{"name": "x"}, 5]})"))),
              "-32602 Invalid 'queues' element value '5'; expected an object");
}

// Each subscriber has its own connection and filter. The test first sends one event per queue and
// checks who hears it, then ends four subscriptions by three different means and checks the
// silence against a fresh subscriber.
TEST_P(JqApiE2E, NotificationsFollowEachFilter)
{
    auto admin = user("admin2");
    admin->call("jq.add_queue", json(R"({"name": "q1"})"));
    auto all = user("reader");
    auto only_q1 = user("reader");
    auto empty = user("reader");
    JsonLineClient system;
    ASSERT_TRUE(system.connect_local(daemon.path("orreryd.sock"), "jq-sub"));
    EXPECT_EQ(all->call("jq.subscribe").value("result"), QJsonValue("OK"));
    EXPECT_EQ(only_q1->call("jq.subscribe", json(R"({"queue": "q1"})")).value("result"), QJsonValue("OK"));
    // An empty queue list means no filter, not an empty selection: this client hears both q1 and
    // the default queue below.
    EXPECT_EQ(empty->call("jq.subscribe", json(R"({"queue": []})")).value("result"), QJsonValue("OK"));
    // The job_id does not hold back events about the queue itself; this client still gets the
    // status change of the default queue.
    EXPECT_EQ(system.call("jq.subscribe", json(R"({"queue": "__default__", "job_id": 1})")).value("result"), QJsonValue("OK"));
    // The refused call leaves the earlier subscription of this session as it was: only_q1 goes on
    // to hear q1 and nothing else.
    EXPECT_EQ(error(only_q1->call("jq.subscribe", json(R"({"job_id": 1})"))),
              "-32602 The 'job_id' element requires at least one queue");

    // The local client is left out of the loop below because its filter names the default queue
    // alone.
    EXPECT_EQ(admin->call("jq.suspend_queue", json(R"({"queue": "q1"})")).value("result"), QJsonValue("OK"));
    for (JsonLineClient* c : {all.get(), only_q1.get(), empty.get()}) {
        const QJsonObject n = c->wait_event("jq.queue_status");
        EXPECT_EQ(n.value("params").toObject().value("name"), QJsonValue("q1")) << shown(n);
        EXPECT_EQ(n.value("params").toObject().value("status"), QJsonValue("suspended")) << shown(n);
    }
    EXPECT_EQ(admin->call("jq.suspend_queue").value("result"), QJsonValue("OK"));
    for (JsonLineClient* c : {all.get(), empty.get(), &system}) {
        const QJsonObject n = c->wait_event("jq.queue_status");
        EXPECT_EQ(n.value("params").toObject().value("default"), QJsonValue(true)) << shown(n);
    }
    // The q1 subscriber heard nothing of the default queue: its next message is its own reply.
    EXPECT_EQ(only_q1->call("jq.version").value("result").toObject().value("minor"), QJsonValue(6));
    EXPECT_EQ(system.call("jq.version").value("result").toObject().value("minor"), QJsonValue(6));
    // After a completed round trip on the same connection an empty list proves silence without a
    // timed wait.
    EXPECT_TRUE(only_q1->take_events().isEmpty());
    EXPECT_TRUE(system.take_events().isEmpty());

    // Unsubscribed, withdrawn and gone sessions hear nothing more.
    EXPECT_EQ(empty->call("jq.unsubscribe").value("result"), QJsonValue("OK"));
    EXPECT_EQ(error(empty->call("jq.unsubscribe")), "-32000 Invalid session");
    // Takes the read bit from the account behind all and only_q1, whose sessions stay open. The
    // new login makes the daemon load the change; the client itself is not used again.
    set_bits("reader", Write);
    auto relogin = user("reader"); // a login reloads the user's permissions
    // A local client's session ends with its connection.
    system.close();
    // The daemon notices the closed connection in its own time, so the test waits for the removal
    // in the log before it causes new events.
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains("removed from JOB QUEUE events"); })) << daemon.log().toStdString();

    JsonLineClient watcher;
    ASSERT_TRUE(watcher.connect_local(daemon.path("orreryd.sock"), "jq-watch"));
    EXPECT_EQ(watcher.call("jq.subscribe").value("result"), QJsonValue("OK"));
    // Both queues are suspended here, so this call produces two events. Once watcher has received
    // them, the silence of the other clients means that they were passed over, not that nothing
    // was sent.
    EXPECT_EQ(admin->call("jq.activate_queues").value("result"), QJsonValue("OK"));
    const QJsonObject n = watcher.wait_event("jq.queue_status");
    EXPECT_EQ(n.value("params").toObject().value("status"), QJsonValue("running")) << shown(n);
    EXPECT_FALSE(watcher.wait_event("jq.queue_status").isEmpty());
    // jq.version needs no permission bit, so it still answers for sessions that lost theirs, and
    // the reply shows that the connection itself is alive.
    for (JsonLineClient* c : {all.get(), empty.get(), only_q1.get()}) {
        EXPECT_EQ(c->call("jq.version").value("result").toObject().value("major"), QJsonValue(1));
        EXPECT_TRUE(c->take_events().isEmpty());
    }
}

// engine_name turns the parameter into the suffix of the test name, which GoogleTest requires to
// be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Engines, JqApiE2E, ::testing::Values(Type::Sqlite, Type::Psql), engine_name);

} // namespace
