// Every method of `kiteh` and `kite` against each permission on the service "kite" (none, read,
// read and execute) and a temporary session, through the real session and user managers.

#include "../ox_sess/ox_sess_harness.h"
#include "kite_mq_neighbours.h"

#include <kite_db_args.h>
#include <kite_db_schema.h>
#include <kite_db_session.h>
#include <kite_mq_args.h>
#include <kite_mq_queue.h>
#include <ox_sess_args.h>
#include <ox_sess_manager.h>

using namespace OxSessTest;

namespace {

// Fixture that puts the history plugin and the feed plugin on one application with the real
// session manager, backed by a SQLite database of users and groups. Requests sent through a
// TestClient therefore pass the same login and permission checks for both namespaces.
class KitePermissions : public testing::Test
{
protected:
    void SetUp() override
    {
        db = std::make_unique<Database>(Engine::Sqlite);
        ASSERT_TRUE(db->available());
        plugin = std::make_unique<Plugin>(args);
        ASSERT_TRUE(plugin->start());
        // Registered before the init and postInit calls below, so that both names already resolve
        // for whatever looks them up there.
        plugin->app.registerInterface("IPhpReal", &php);
        plugin->app.registerInterface("IKiteReal", &kite);

        // The schema has to exist before the session gets the handler; the && also keeps a null
        // handler from reaching create().
        VDb::Handler* handler = VDb::Manager::instance()->create_handler(QStringLiteral("k_ite"), QStringLiteral("kite"));
        ASSERT_TRUE(handler && KiteDB::Schema::create(handler));
        history = std::make_unique<KiteDB::Session>(&kite_db_args);
        ASSERT_TRUE(history->init(&plugin->app, handler));
        ASSERT_TRUE(history->postInit(&plugin->app));
        feed = std::make_unique<KiteMQ::Queue>(kite_mq_args);
        ASSERT_TRUE(feed->postInit(&plugin->app));

        const quint32 readers = db->add_group(QStringLiteral("readers"));
        const quint32 runners = db->add_group(QStringLiteral("runners"));
        db->set_permissions(readers, QStringLiteral("kite"), VornPHPX::IUserManager::Read);
        // Runners need both bits: their column expects the read methods to work as well as the
        // delete. "nobody" joins no group and so ends up with no permission on the service.
        db->set_permissions(runners, QStringLiteral("kite"),
                            VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Execute);
        db->add_user(QStringLiteral("nobody"), QStringLiteral("pw-1"));
        db->add_member(db->add_user(QStringLiteral("reader"), QStringLiteral("pw-2")), readers);
        db->add_member(db->add_user(QStringLiteral("runner"), QStringLiteral("pw-3")), runners);
    }

    void TearDown() override
    {
        // googletest runs TearDown even when an ASSERT in SetUp returned early, so feed and
        // history may still be null here. When either is set, plugin is set too.
        if (feed)
            feed->preFinalize(&plugin->app);
        if (history) {
            history->preFinalize(&plugin->app);
            history->finalize(&plugin->app);
        }
        // Reverse order of construction: what was initialised with the application goes before the
        // plugin that holds it, and the database goes last.
        feed.reset();
        history.reset();
        plugin.reset();
        db.reset();
    }

    // A client logged in as the user, or a temporary one for an empty name.
    std::unique_ptr<TestClient> client(const QString& user, const QString& password)
    {
        auto c = std::make_unique<TestClient>();
        // The manager gets a raw pointer; the caller owns the client. Without the login below, the
        // session stays temporary.
        plugin->sessions->addClient(c.get(), c->sender());
        if (!user.isEmpty()) {
            // The two-argument arg() fills both places in one pass, so a percent sign in a name or
            // password is not expanded again.
            const QJsonObject reply = call_one(
                *plugin->sessions, *c,
                QStringLiteral(R"({"id": 0, "method": "session.create", "params": {"user": "%1", "token": "%2"}})")
                    .arg(user, password));
            EXPECT_TRUE(reply.contains(QLatin1String("result"))) << QJsonDocument(reply).toJson().toStdString();
        }
        return c;
    }

    std::unique_ptr<Database> db;
    Session::Args args;
    std::unique_ptr<Plugin> plugin;
    // Registered with the application by address; TearDown resets the plugin while these two are
    // still alive.
    kitemqtest::PhpReal php;
    kitemqtest::KiteReal kite;
    KiteDB::Args kite_db_args;
    KiteMQ::Args kite_mq_args;
    std::unique_ptr<KiteDB::Session> history;
    std::unique_ptr<KiteMQ::Queue> feed;
};

} // namespace

TEST_F(KitePermissions, EveryMethodAgainstEachPermission)
{
    // Each entry is the tail of a request object, pasted after "method": with its own quotes and
    // optional params. The position in this list selects the expected reply in every column.
    const char* const methods[] = {
        R"("kiteh.version")",
        R"("kiteh.has_request", "params": {"request_id": 1})",
        R"("kiteh.get_request", "params": {"request_id": 1})",
        R"("kiteh.get_requests")",
        R"("kiteh.delete_request", "params": {"request_id": 1})",
        R"("kite.version")",
        R"("kite.subscribe")",
        R"("kite.unsubscribe")",
    };
    // The size of replies must equal the number of methods, since the loop indexes it by the
    // method's position.
    struct Column {
        const char* user;
        const char* password;
        // One expected reply per method: a result's JSON text, or "code message".
        std::array<const char*, 8> replies;
    };
    // The history is empty, hence false, [] and "No such request" for request 1, while deleting it
    // still answers "OK". The permission is checked before the lookup: "nobody" gets "Not
    // authorized" for get_request, not "No such request". The two version methods need a login but
    // no permission.
    const Column columns[] = {
        {"", "",
         {"-32000 Temporary session", "-32000 Temporary session", "-32000 Temporary session", "-32000 Temporary session",
          "-32000 Temporary session", "-32000 Temporary session", "-32000 Temporary session", "-32000 Temporary session"}},
        {"nobody", "pw-1",
         {R"({"dropped":0,"major":1,"minor":4})", "-32000 Not authorized", "-32000 Not authorized", "-32000 Not authorized",
          "-32000 Not authorized", R"({"major":1,"minor":7})", "-32000 Not authorized", "-32000 Not authorized"}},
        {"reader", "pw-2",
         {R"({"dropped":0,"major":1,"minor":4})", "false", "-32602 No such request", "[]", "-32000 Not authorized",
          R"({"major":1,"minor":7})", R"("OK")", R"("OK")"}},
        {"runner", "pw-3",
         {R"({"dropped":0,"major":1,"minor":4})", "false", "-32602 No such request", "[]", R"("OK")", R"({"major":1,"minor":7})",
          R"("OK")", R"("OK")"}},
    };
    for (const Column& column : columns) {
        auto c = client(QString::fromLatin1(column.user), QString::fromLatin1(column.password));
        for (size_t i = 0; i < std::size(methods); ++i) {
            SCOPED_TRACE(std::string(column.user) + " " + methods[i]);
            // For i = 1 this sends {"id": "r1", "method": "kiteh.has_request", "params":
            // {"request_id": 1}}.
            const QJsonObject reply = call_one(*plugin->sessions, *c,
                                               QStringLiteral(R"({"id": "r%1", "method": %2})").arg(i).arg(QLatin1String(methods[i])));
            EXPECT_EQ(reply.value(QLatin1String("id")).toString(), QStringLiteral("r%1").arg(i));
            QString got;
            if (reply.contains(QLatin1String("result"))) {
                // The result may be a bare value, while QJsonDocument takes only an array or
                // object, so it is wrapped and the brackets are cut off again: false becomes
                // [false], 7 characters, and mid(1, 5) gives false. Object keys come out sorted,
                // so the expected texts list them alphabetically.
                got = QString::fromUtf8(QJsonDocument(QJsonArray{reply.value(QLatin1String("result"))}).toJson(QJsonDocument::Compact));
                got = got.mid(1, got.size() - 2);
            } else {
                const QJsonObject error = reply.value(QLatin1String("error")).toObject();
                got = QStringLiteral("%1 %2").arg(error.value(QLatin1String("code")).toInt()).arg(error.value(QLatin1String("message")).toString());
                EXPECT_FALSE(error.contains(QLatin1String("data")));
            }
            EXPECT_EQ(got, QString::fromLatin1(column.replies[i]));
        }
    }
}
