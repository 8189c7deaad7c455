// Node records, the node registry and the fleet namespace in-process: registry keys, the repeat-login
// rules, node data lists, ageing with a given clock, the default INI directive list, and the fleet
// methods, checks and notifications through the handler that the session manager would call.

#include "fleet_fakes.h"
#include "log_capture.h"

#include "iapplication.h"
#include "iconfig.h"
#include "ox_zmq_args.h"
#include "ox_zmq_node_data.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_session.h"

#include "orrery/common.pb.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QReadLocker>
#include <QTemporaryDir>
#include <QWriteLocker>

#include <gtest/gtest.h>

namespace {

using OxZmqTest::FakeSessionManager;
using OxZmqTest::FakeUserManager;
using OxZmqTest::LogCapture;
using OxZmqTest::makeUserSession;
using orrery::rpc::v1::LoginRequest;
using orrery::rpc::v1::PhpIniDirectives;
using orrery::rpc::v1::PhpModules;
using ZMQ::NodeData;

// Tests the node registry inside the test process, without a daemon or a socket. Helpers build the
// protobuf messages that a node would send; NodeRegistryTest feeds them to a NodeDataCollector and
// watches its signals through Spy, while FleetTest puts a ZMQ::Session on the same registry and
// calls the handler given to the fake session manager. A record got from findNode() shares its
// data with the registry, so a test can set back a time stamp in place and then age the nodes.
// Fleet notifications pass through the event loop, so sentTo() runs it before it looks.
constexpr quint32 NewApi = 20260811;
// A client with the old number is filed under node name and PHP version, as in web1/php-8.2, one
// with the new number under the node name alone.
constexpr quint32 OldApi = 20260510;

// Hands out interfaces by the name under which a test registered them. An unknown name yields a
// null pointer, which is how the tests play a missing interface. It holds plain pointers and owns
// nothing, so the registered objects must live as long as they can be looked up.
class TestApplication : public VornPHPX::IApplication {
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return ORRERY_PLUGIN_API_VERSION; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        // Registering a name again replaces the earlier object and still reports success.
        m_objects.insert(name, object);
        return true;
    }
    void unregisterInterface(const std::string& name, QObject*) override { m_objects.remove(name); }
    QObject* getInterface(const std::string& name) override { return m_objects.value(name); }

private:
    QHash<std::string, QObject*> m_objects;
};

// JSON values only, which is all the registry reads and writes.
class JsonConfig : public VornPHPX::IConfig {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IConfig)
public:
    // Namespace and key are joined with a dot, so the tests find the directive list under
    // node_data.ini_directives.
    QHash<QString, QByteArray> json;
    // A store that fails every write.
    bool refuse_writes = false;
    // Counts stored writes; a refused one leaves the number as it is, so an unchanged count shows
    // that nothing was stored.
    int writes = 0;

    QString systemUuid() override { return {}; }
    ConfID_t confId() override { return 1; }
    std::optional<QStringList> namespaces() override { return QStringList(); }
    std::optional<QStringList> keys(const QString&) override { return QStringList(); }
    std::optional<QVariant> getValue(const QString&, const QString&) override { return std::nullopt; }
    std::optional<QByteArray> getJsonValue(const QString& ns, const QString& key) override
    {
        // A missing key yields nullopt but a key with an empty value yields an empty array. The
        // two must stay apart here, because a test checks that the registry itself treats the
        // empty value as missing.
        const auto it = json.constFind(ns + '.' + key);
        if (it == json.constEnd())
            return std::nullopt;
        return it.value();
    }
    ConfID_t getValues(ValueCallback, const std::optional<QString>&, const std::optional<QString>&) override
    {
        return 1;
    }
    ConfID_t setValue(const QString&, const QString&, const QVariant&) override { return 0; }
    ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& value) override
    {
        // Zero stands for failure: with it, the fleet method that resets the directive list
        // answers with an error.
        if (refuse_writes)
            return 0;
        ++writes;
        json.insert(ns + '.' + key, value);
        // The same number comes back for each stored write, so the tests tell writes apart by the
        // counter and not by this result.
        return 2;
    }
    ConfID_t setValues(FillCallback) override { return 0; }
};

void setVersion(orrery::rpc::v1::VersionInfo* v, unsigned major, unsigned minor, unsigned patch, const char* suffix = "")
{
    v->set_major(major);
    v->set_minor(minor);
    v->set_patch(patch);
    // The suffix brings its own dash: 8, 3, 12 and "-dev" are shown as 8.3.12-dev, while an empty
    // suffix adds nothing, as in 3.1.0.
    v->set_suffix(suffix);
}

// A login with process info (fingerprint and time stamp) unless fingerprint is 0.
LoginRequest login(const std::string& name, unsigned phpMinor = 3, quint64 fingerprint = 0, qint64 stampSec = 100,
                   bool machine = false)
{
    LoginRequest l;
    l.set_node_name(name);
    setVersion(l.mutable_php_version(), 8, phpMinor, 12, "-dev");
    setVersion(l.mutable_extension_version(), 3, 1, 0);
    // With fingerprint 0 and no machine info the message has no node info at all, and the registry
    // then locks the node's extension list from the start.
    if (fingerprint) {
        auto* process = l.mutable_node_info()->mutable_process();
        process->set_sapi("fpm-fcgi");
        process->set_fingerprint(fingerprint);
        // The time stamp decides whether a login with another fingerprint is taken: one older than
        // the stamp held is ignored, an equal one is accepted.
        process->mutable_process_timestamp()->set_seconds(stampSec);
        process->set_node_name("pool-" + name);
    }
    // Machine info without a fingerprint gives a message that has node info but no process part,
    // the case that a repeat login is refused for.
    if (machine) {
        auto* m = l.mutable_node_info()->mutable_machine();
        m->set_host_name("machine-host");
        m->set_os("Linux");
        m->set_arch("x86_64");
    }
    return l;
}

// The host name is fixed to client-host, so that a test can tell it from machine-host, which comes
// from the machine info of a login.
ZMQ::NodeClientInfo client(quint32 id, const std::string& name, quint32 api = NewApi)
{
    return ZMQ::NodeClientInfo{id, name, "client-host", api};
}

// Type and kind are passed as plain numbers, so a test can also send values that the record does
// not know.
PhpModules modules(std::initializer_list<std::tuple<const char*, unsigned, unsigned>> list)
{
    PhpModules m;
    for (const auto& [name, type, kind] : list) {
        auto* module = m.add_module();
        module->set_name(name);
        module->set_version("1.0");
        module->set_type(type);
        module->set_kind(kind);
    }
    return m;
}

PhpIniDirectives directives(quint64 confId)
{
    PhpIniDirectives d;
    d.set_conf_id(confId);
    auto* a = d.add_directive();
    a->set_name("memory_limit");
    a->set_value("128M");
    // This directive is left without a value, so its JSON entry has a name and no value member.
    d.add_directive()->set_name("open_basedir");
    return d;
}

// Records the arguments of one registry signal while it lives.
template <typename Arg> class Spy {
public:
    template <typename Signal> Spy(ZMQ::NodeDataCollector* registry, Signal signal)
    {
        // The direct connection records the call before the registry method returns, so a count
        // can be checked on the very next line without running the event loop.
        QObject::connect(registry, signal, &m_context, [this](Arg a) { calls.append(a); }, Qt::DirectConnection);
    }
    int count() const { return int(calls.size()); }
    // A NodeData kept here is a handle on the shared record: a field read later shows its value at
    // that time, not the one at the signal.
    QList<Arg> calls;

private:
    // Ties the connection to the life of the spy. Being declared last, it is destroyed before the
    // list, so no later signal can reach a list that is gone.
    QObject m_context;
};

// Takes the record's lock for reading while the JSON is built, so the caller must not hold it for
// writing, or the call would block on itself.
QJsonObject shortJson(const NodeData& node)
{
    QReadLocker locker(&node.lock());
    return ZMQ::Session::nodeToJson(node, false);
}

// The detailed form adds members that the short one leaves out, such as last_seen_sec and
// vornrpc_api_version. The locking rule is the same as in shortJson().
QJsonObject detailedJson(const NodeData& node)
{
    QReadLocker locker(&node.lock());
    return ZMQ::Session::nodeToJson(node, true);
}

class NodeRegistryTest : public ::testing::Test {
protected:
    // FleetTest inherits this, so it runs once for each of the two suites, and the check for an
    // instance keeps a second application from being created. The arguments are static because
    // QCoreApplication refers to them for as long as it lives, here until the process ends.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "ox_zmq_node_registry_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        // Makes the type known to Qt under this name, as an argument must be when a signal is
        // delivered through the event loop.
        qRegisterMetaType<ZMQ::NodeData>("ZMQ::NodeData");
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        registry = std::make_unique<ZMQ::NodeDataCollector>(args);
        // The path leads into the temporary directory, where no such file exists until
        // writeDefaults() makes it; a test thus begins with the default list missing.
        registry->setDefaultIniDirectivesFile(dir.filePath("default_ini_directives.json"));
    }

    void writeDefaults(const QByteArray& content)
    {
        // Truncating keeps the tail of a longer earlier list out of the new one. The file is
        // flushed and closed when it goes out of scope, so the registry can read the whole content
        // once this returns.
        QFile f(dir.filePath("default_ini_directives.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // An unknown key fails the test but still returns a default record, so the caller does not
    // read through an empty optional. Otherwise the result is a handle, and what is changed
    // through it changes the registry's record.
    NodeData node(const QByteArray& key)
    {
        auto n = registry->findNode(key);
        EXPECT_TRUE(n.has_value()) << key.toStdString();
        return n ? *n : NodeData();
    }

    QTemporaryDir dir;
    ZMQ::Args args;
    // Declared last, so the registry is destroyed before the arguments and the directory that it
    // was set up with.
    std::unique_ptr<ZMQ::NodeDataCollector> registry;
};

TEST(NodeDataTest, RecordFromLoginAndRepeatLogins)
{
    // Without node info: client's host name, no os/arch/sapi, extension list locked, idle.
    NodeData bare(QStringLiteral("web1"), client(1, "web1"), login("web1"));
    EXPECT_TRUE(bare->extensionsLocked);
    EXPECT_EQ(bare->status, NodeData::Idle);
    const QJsonObject j = detailedJson(bare);
    EXPECT_EQ(j.value("host_name").toString(), "client-host");
    EXPECT_EQ(j.value("php_version").toString(), "8.3.12-dev");
    EXPECT_EQ(j.value("orrery_version").toString(), "3.1.0");
    EXPECT_EQ(j.value("status").toString(), "idle");
    EXPECT_EQ(j.value("vornrpc_api_version").toInteger(), NewApi);
    // What the login did not give is left out of the JSON and not sent as an empty value, so a
    // client must test for the member.
    for (const char* absent : {"os", "arch", "sapi", "node_name", "last_active_sec", "extensions", "ini_settings"})
        EXPECT_FALSE(j.contains(absent)) << absent;
    EXPECT_TRUE(j.contains("last_seen_sec"));
    EXPECT_FALSE(shortJson(bare).contains("last_seen_sec"));

    // Machine info replaces host, os, arch; a later login without it keeps os and arch but takes
    // the client's host name again; process info without a node name clears the old one.
    NodeData n(QStringLiteral("web2"), client(2, "web2"), login("web2", 3, 0xabc, 100, true));
    EXPECT_FALSE(n->extensionsLocked);
    EXPECT_EQ(*n->hostName, "machine-host");
    EXPECT_EQ(*n->nodeName, "pool-web2");
    LoginRequest again = login("web2", 3, 0xdef, 200);
    again.mutable_node_info()->mutable_process()->clear_node_name();
    n.updateFromLogin(client(2, "web2"), again);
    EXPECT_EQ(*n->hostName, "client-host");
    EXPECT_EQ(*n->os, "Linux");
    EXPECT_EQ(*n->arch, "x86_64");
    EXPECT_FALSE(n->nodeName.has_value());
    EXPECT_EQ(n->fingerprint, 0xdefu);

    // Reading a version that was not set gives the protobuf defaults, three zeros and an empty
    // suffix.
    LoginRequest empty;
    EXPECT_EQ(NodeData::versionText(empty.php_version()), "0.0.0");
}

TEST(NodeDataTest, ExtensionsAndIniDirectivesInJson)
{
    NodeData n(QStringLiteral("web1"), client(1, "web1"), login("web1", 3, 1));
    // Type 7 of opcache and kind 3 of vorn are values the record does not know. Such a value is
    // stored as 0 and shown as undef, while the other field of the same module is kept.
    n.setExtensions(modules({{"core", 1, 1}, {"opcache", 7, 2}, {"vorn", 3, 3}, {"json", 2, 2}}));
    EXPECT_EQ(n->extensions[0].type, 1);
    EXPECT_EQ(n->extensions[1].type, 0);
    EXPECT_EQ(n->extensions[2].kind, 0);
    n.setIniDirectives(directives(5));
    EXPECT_EQ(n->iniConfId, 5u);

    const QJsonObject j = detailedJson(n);
    const QJsonArray ext = j.value("extensions").toArray();
    ASSERT_EQ(ext.size(), 4);
    // Type 1 is stored as it came but shown as undef too, so core and opcache read alike here
    // although their stored types are 1 and 0.
    const QStringList typeKind = {"undef/builtin", "undef/shared", "vorn-extension/undef", "php-module/shared"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ext[i]["type"].toString() + "/" + ext[i]["kind"].toString(), typeKind[i]) << i;
    const QJsonArray ini = j.value("ini_settings").toArray();
    ASSERT_EQ(ini.size(), 2);
    EXPECT_EQ(ini[0].toObject(), (QJsonObject{{"name", "memory_limit"}, {"value", "128M"}}));
    EXPECT_EQ(ini[1].toObject(), (QJsonObject{{"name", "open_basedir"}}));
}

// Ids are compared as points on a 32-bit circle, so the count may wrap: 1 is two steps ahead of
// 4294967295 and is taken, while 5 is one step behind 6 and is dropped. An equal id is dropped as
// already known.
TEST(NodeDataTest, IniConfIdOrder)
{
    struct Case {
        // A held 0 means that no id was taken yet: even an arriving 0 is then accepted.
        quint32 held;
        // Wider than the held id, and just its low 32 bits count: 4294967296 is judged as 0, so it
        // is dropped when 7 is held.
        quint64 arriving;
        bool dropped;
    };
    // Ids exactly half the circle apart, such as 1 and 0x80000001, lie equally far ahead of each
    // other. The larger number then counts as the newer one, so one direction is accepted and the
    // other dropped; otherwise two such ids could replace each other without end.
    const Case cases[] = {
        {4, 5, false},          {5, 5, true},          {6, 5, true},          {4294967295u, 1, false},
        {0, 0, false},          {0, 4294967296ull, false}, {7, 0, true},      {7, 4294967296ull, true},
        {1, 0x80000001u, false}, {0x80000001u, 1, true}, {10, 0x8000000Au, false}, {0x8000000Au, 10, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NodeData::iniConfIdUpToDate(c.held, c.arriving), c.dropped) << c.held << " " << c.arriving;
}

TEST(NodeDataTest, AgeingStep)
{
    // The first limit is measured from lastActive, the other two from lastSeen.
    const ZMQ::NodeTimeouts t; // 300, 600, 86400 s
    const VTime::Timestamp now(1000000, 0);
    struct Case {
        const char* what;
        quint8 status;
        qint64 seenAgo;
        qint64 activeAgo;
        quint8 expected;
        bool changed;
    };
    // An active node within its 300 s is left alone even after 100000 s of silence, which is past
    // the removal limit. Once that time is over a single step can skip idle: active 301 s ago and
    // seen 601 s ago goes straight to offline. The limits themselves still belong to the old
    // state, as 300 and 600 show, and ageing does not bring an offline node back.
    const Case cases[] = {
        {"active within timeout, seen long ago", NodeData::Active, 100000, 300, NodeData::Active, false},
        {"active past timeout, seen 1 s ago", NodeData::Active, 1, 301, NodeData::Idle, true},
        {"active past timeout, silent", NodeData::Active, 601, 301, NodeData::Offline, true},
        {"idle exactly at idle timeout", NodeData::Idle, 600, 0, NodeData::Idle, false},
        {"idle past idle timeout", NodeData::Idle, 601, 0, NodeData::Offline, true},
        {"offline seen recently stays", NodeData::Offline, 1, 0, NodeData::Offline, false},
        {"undef silent", NodeData::Undef, 700, 0, NodeData::Offline, true},
        {"idle past remove timeout", NodeData::Idle, 86401, 0, NodeData::Expired, true},
    };
    for (const Case& c : cases) {
        NodeData n;
        n->status = c.status;
        n->lastSeen = now - VTime::Duration(c.seenAgo, 0);
        // Zero in the table stands for a node that was not active yet and gives a zero time stamp,
        // not the present time.
        n->lastActive = c.activeAgo ? now - VTime::Duration(c.activeAgo, 0) : VTime::Timestamp();
        const auto [status, changed] = n.updateStatus(now, t);
        EXPECT_EQ(status, c.expected) << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
        EXPECT_EQ(n->status, c.expected) << c.what;
    }
    // Nanoseconds count: a hair past the idle timeout is offline.
    NodeData n;
    n->status = NodeData::Idle;
    // Counted from 1000000 s this is 600.000000001 s ago, one nanosecond over the limit; a
    // comparison of whole seconds could miss it.
    n->lastSeen = VTime::Timestamp(now.sec - 601, 999999999);
    EXPECT_EQ(n.updateStatus(now, t).first, NodeData::Offline);
}

// The old form of the key takes just the major and minor number of the PHP version, so 8.2.12 is
// filed under php-8.2. Three logins under the name web1 therefore make three records: one for each
// PHP version with the old API and one with the new.
TEST_F(NodeRegistryTest, KeysDependOnApiVersion)
{
    Spy<NodeData> added(registry.get(), &ZMQ::NodeDataCollector::node_added);
    // A true result means that the node is asked to send its data, not merely that the login was
    // accepted.
    EXPECT_TRUE(registry->registerNode(client(1, "host-a", OldApi), login("web1", 2)));
    EXPECT_TRUE(registry->registerNode(client(2, "host-a", OldApi), login("web1", 3)));
    EXPECT_TRUE(registry->registerNode(client(3, "web1", NewApi), login("web1", 3, 1)));
    EXPECT_EQ(added.count(), 3);
    EXPECT_TRUE(registry->findNode("web1/php-8.2").has_value());
    EXPECT_TRUE(registry->findNode("web1/php-8.3").has_value());
    EXPECT_EQ(node("web1")->name, "web1");

    // An old-API node logging in again changes nothing, whatever it sends.
    Spy<NodeData> updated(registry.get(), &ZMQ::NodeDataCollector::node_updated);
    EXPECT_FALSE(registry->registerNode(client(1, "host-a", OldApi), login("web1", 2, 99, 999)));
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(registry->nodes().size(), 3);
}

TEST_F(NodeRegistryTest, RepeatLoginRules)
{
    LogCapture log;
    Spy<NodeData> updated(registry.get(), &ZMQ::NodeDataCollector::node_updated);
    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 0xaa, 100)));

    // Same fingerprint: asked again for node data until an extension list was taken.
    EXPECT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 0xaa, 100)));
    registry->updateNodeExtensions(1, modules({{"core", 2, 1}}));
    EXPECT_FALSE(registry->registerNode(client(1, "web1"), login("web1", 3, 0xaa, 100)));
    // The fingerprint is logged in hexadecimal without a prefix. Both repeat logins write the
    // line, the one that is asked for data and the one that is not.
    EXPECT_EQ(log.count("Existing PHP node web1 with fingerprint aa logged in again"), 2);

    // A second extension list for the same login is dropped silently.
    Spy<NodeData> extensions(registry.get(), &ZMQ::NodeDataCollector::node_extensions_updated);
    registry->updateNodeExtensions(1, modules({{"json", 2, 2}}));
    EXPECT_EQ(extensions.count(), 0);
    EXPECT_EQ(node("web1")->extensions.size(), 1);

    // New fingerprint, older time stamp: ignored.
    EXPECT_FALSE(registry->registerNode(client(1, "web1"), login("web1", 3, 0xbb, 99)));
    // Neither the repeat logins with the same fingerprint nor the outdated one signalled an
    // update.
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(node("web1")->fingerprint, 0xaau);

    // New fingerprint, equal time stamp: updated, the extension list open again, the new client
    // id leads to the node.
    EXPECT_TRUE(registry->registerNode(client(2, "web1"), login("web1", 3, 0xbb, 100)));
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(node("web1")->fingerprint, 0xbbu);
    EXPECT_FALSE(node("web1")->extensionsLocked);
    registry->updateNodeExtensions(2, modules({{"json", 2, 2}}));
    EXPECT_EQ(extensions.count(), 1);

    // A repeat login without process info is refused with a warning.
    EXPECT_FALSE(registry->registerNode(client(2, "web1"), login("web1", 3, 0, 0, true)));
    EXPECT_EQ(log.count("PHP node web1 with API version 20260811 does not provide node info or PHP process info"), 1);
    EXPECT_EQ(updated.count(), 1);
}

TEST_F(NodeRegistryTest, NodeWithoutNodeInfoAndUnknownClients)
{
    LogCapture log;
    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1")));
    Spy<NodeData> extensions(registry.get(), &ZMQ::NodeDataCollector::node_extensions_updated);
    Spy<NodeData> ini(registry.get(), &ZMQ::NodeDataCollector::node_directives_updated);

    // The login had no node info, which locked the extension list, so this one is dropped without
    // a signal. The directive list knows no such lock: there the configuration id decides.
    registry->updateNodeExtensions(1, modules({{"core", 2, 1}}));
    EXPECT_EQ(extensions.count(), 0);
    registry->updateNodeIniDirectives(1, directives(5));
    registry->updateNodeIniDirectives(1, directives(5)); // not newer: dropped
    registry->updateNodeIniDirectives(1, directives(4));
    EXPECT_EQ(ini.count(), 1);
    registry->updateNodeIniDirectives(1, directives(6));
    EXPECT_EQ(ini.count(), 2);
    EXPECT_EQ(node("web1")->iniConfId, 6u);

    registry->updateNodeExtensions(9, modules({}));
    registry->updateNodeIniDirectives(9, directives(7));
    EXPECT_EQ(log.count("Received extensions data for unknown client ID 9, ignoring"), 1);
    EXPECT_EQ(log.count("Received INI directives data for unknown client ID 9, ignoring"), 1);
}

TEST_F(NodeRegistryTest, ClientIdOperationsChangeStatus)
{
    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 1)));
    // Signals report changes of status and not calls. The six calls for client 1 below give three
    // of them: idle to active, active to offline and offline to idle.
    Spy<NodeData> status(registry.get(), &ZMQ::NodeDataCollector::node_status_changed);

    registry->touchNode(1); // idle stays idle
    EXPECT_EQ(status.count(), 0);
    registry->markNodeActive(1);
    registry->markNodeActive(1);
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(node("web1")->status, NodeData::Active);
    EXPECT_FALSE(node("web1")->lastActive.isZero());
    registry->markNodeOffline(1);
    registry->markNodeOffline(1);
    EXPECT_EQ(status.count(), 2);
    // A sign of life brings an offline node back to idle, not to the active state it had before.
    registry->touchNode(1);
    EXPECT_EQ(status.count(), 3);
    EXPECT_EQ(node("web1")->status, NodeData::Idle);

    // Calls for an id that leads to no node are ignored and signal nothing.
    registry->touchNode(42);
    registry->markNodeActive(42);
    registry->markNodeOffline(42);
    EXPECT_EQ(status.count(), 3);
}

TEST_F(NodeRegistryTest, AgeingMarksOfflineAndPurges)
{
    ASSERT_TRUE(registry->registerNode(client(1, "quiet"), login("quiet", 3, 1)));
    ASSERT_TRUE(registry->registerNode(client(2, "gone"), login("gone", 3, 2)));
    ASSERT_TRUE(registry->registerNode(client(3, "busy"), login("busy", 3, 3)));
    registry->markNodeActive(3);
    // Taken after the logins and used both to set the times back and to age the nodes, so the
    // distances below are exact to the second.
    const VTime::Timestamp now = VTime::now();
    {
        // The handle shares the registry's record, so the time set here is what the ageing reads.
        // The block releases the write lock before the registry goes over its nodes.
        NodeData quiet = node("quiet");
        QWriteLocker l(&quiet.lock());
        quiet->lastSeen = now - VTime::Duration(601, 0);
    }
    {
        NodeData gone = node("gone");
        // Declared after the handle, so it unlocks before the handle lets go of the record that
        // holds the lock.
        QWriteLocker l(&gone.lock());
        gone->lastSeen = now - VTime::Duration(86401, 0);
    }
    Spy<NodeData> status(registry.get(), &ZMQ::NodeDataCollector::node_status_changed);
    Spy<QString> removed(registry.get(), &ZMQ::NodeDataCollector::node_removed);
    // This handle keeps the record alive after the registry has dropped it; its final status could
    // not be read through findNode() any more.
    NodeData gone = node("gone");

    registry->updateNodeStatuses(now);

    // The one signal is for quiet. The purged node is announced by node_removed alone, although
    // its own status changes to expired, and busy is still within its active time.
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.calls[0]->name, "quiet");
    EXPECT_EQ(node("quiet")->status, NodeData::Offline);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.calls[0], "gone");
    EXPECT_FALSE(registry->findNode("gone").has_value());
    EXPECT_EQ(gone->status, NodeData::Expired);
    EXPECT_EQ(node("busy")->status, NodeData::Active);

    // The purged node's client id no longer leads anywhere.
    registry->touchNode(2);
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(registry->nodes().size(), 2);
}

TEST_F(NodeRegistryTest, TrackedAndDefaultIniDirectives)
{
    LogCapture log;
    // The results used in this test are 0 when a list is in place, 1 when the default file holds
    // no array, and 2 when there is no configuration store.
    EXPECT_EQ(registry->loadDefaultIniDirectives(), 2);
    EXPECT_EQ(registry->loadTrackedIniDirectives(), 2);
    EXPECT_FALSE(registry->init(nullptr));

    JsonConfig config;
    TestApplication app;
    app.registerInterface("IConfig", &config);

    // Missing file: init still succeeds, the store stays empty.
    EXPECT_TRUE(registry->init(&app));
    EXPECT_TRUE(config.json.isEmpty());
    // One line in all: the calls before the store was there gave up without opening the file.
    EXPECT_EQ(log.count("Failed to open default PHP INI directives file"), 1);

    writeDefaults("{\"memory_limit\": 1}");
    // An object is valid JSON but no list of names, so it is refused and nothing reaches the
    // store.
    EXPECT_EQ(registry->loadDefaultIniDirectives(), 1);
    EXPECT_TRUE(config.json.isEmpty());

    // An empty stored value counts as missing; the file's array is stored compact.
    writeDefaults("[ \"memory_limit\",\n  \"display_errors\" ]");
    config.json.insert("node_data.ini_directives", QByteArray());
    // With no usable list in the store this call falls back to the default file, so it both reads
    // the file and writes the store.
    EXPECT_EQ(registry->loadTrackedIniDirectives(), 0);
    EXPECT_EQ(config.json.value("node_data.ini_directives"), "[\"memory_limit\",\"display_errors\"]");

    // A stored value is left alone.
    config.json.insert("node_data.ini_directives", "[\"x\"]");
    EXPECT_EQ(registry->loadTrackedIniDirectives(), 0);
    EXPECT_EQ(config.json.value("node_data.ini_directives"), "[\"x\"]");

    // Makes the registry let go of the store, as the 2 after it shows. The store is local to this
    // test and is destroyed before the registry, which belongs to the fixture.
    registry->finalize();
    EXPECT_EQ(registry->loadDefaultIniDirectives(), 2);
}

TEST_F(NodeRegistryTest, ShippedDefaultFileIsAnArrayOfNames)
{
    // The macro is a string literal that joins the rest into one path, so this reads the list in
    // the source tree and not the one that other tests write.
    QFile f(QStringLiteral(ORRERY_SOURCE_DIR_FOR_TESTS "/etc/default_ini_directives.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    // A file that cannot be parsed gives a null document, which is not an array and fails here as
    // well.
    ASSERT_TRUE(doc.isArray());
    EXPECT_FALSE(doc.array().isEmpty());
    for (const QJsonValue& v : doc.array())
        EXPECT_TRUE(v.isString());
}

class FleetTest : public NodeRegistryTest {
protected:
    void SetUp() override
    {
        // The base comes first, because the fleet session is built on a reference to the registry
        // made there.
        NodeRegistryTest::SetUp();
        app.registerInterface("IConfig", &config);
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        fleet = std::make_unique<ZMQ::Session>(*registry);
        ASSERT_TRUE(fleet->init(&app));
        // This step registers the namespace with the session manager and needs the user manager
        // too, so both fakes must be in the application by now.
        ASSERT_TRUE(fleet->post_init(&app));
        // There is no default file yet, which init tolerates, so a fleet test starts with an empty
        // directive store.
        ASSERT_TRUE(registry->init(&app));
        ASSERT_EQ(sessions.ns, "fleet");
    }

    // Goes straight to the handler, which gets the method without its namespace while the request
    // carries the full name. The id is fixed to 1, and error() builds its replies with the same
    // one. No reply at all becomes an empty object, which equals none of the expected answers.
    QJsonObject call(const VornPHPX::Session& session, const QString& method, const QJsonObject& extra = {})
    {
        QJsonObject request = extra;
        request.insert("id", 1);
        request.insert("method", "fleet." + method);
        auto reply = sessions.handler(session, method, request);
        return reply ? *reply : QJsonObject();
    }

    static QJsonObject error(int code, const char* message)
    {
        return QJsonObject{{"id", 1}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
    }

    QList<QJsonObject> sentTo(const QByteArray& sid)
    {
        // Notifications wait in the event loop until it runs; without this the list would still
        // lack them. Messages of earlier calls stay in the list, so a test that wants just the new
        // ones must clear it first.
        QCoreApplication::processEvents();
        QList<QJsonObject> out;
        for (const auto& [s, message] : sessions.sent)
            if (s == sid)
                out.append(message);
        return out;
    }

    JsonConfig config;
    FakeUserManager users;
    FakeSessionManager sessions;
    TestApplication app;
    // Declared after the fakes and built on the registry of the base class, so it is destroyed
    // before them.
    std::unique_ptr<ZMQ::Session> fleet;
    VornPHPX::Session reader = makeUserSession("sid-reader", VornPHPX::IUserManager::Read);
};

TEST_F(FleetTest, RegistrationAndChecks)
{
    EXPECT_EQ(sessions.serviceId, FakeUserManager::FleetServiceId);
    EXPECT_EQ(sessions.flags, VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions);

    // "version" needs a user but no permission.
    const VornPHPX::Session none = makeUserSession("sid-none", 0);
    EXPECT_EQ(call(none, "version"), (QJsonObject{{"id", 1}, {"result", QJsonObject{{"major", 1}, {"minor", 0}}}}));
    // This session has an id but no user, which is refused even for the method that needs no
    // permission.
    VornPHPX::Session temporary;
    temporary->sid = "sid-temp";
    EXPECT_EQ(call(temporary, "version"), error(-32000, "Invalid session"));
    EXPECT_EQ(call(reader, "info"), error(-32601, "Method not found"));
    // Method names are compared with their case.
    EXPECT_EQ(call(reader, "Version"), error(-32601, "Method not found"));
    EXPECT_EQ(call(none, "get_nodes"), error(-32000, "Not authorized"));

    // Write only: may reset the directive list, may not read nodes.
    const VornPHPX::Session writer = makeUserSession("sid-writer", VornPHPX::IUserManager::Write);
    EXPECT_EQ(call(writer, "get_nodes"), error(-32000, "Not authorized"));
    // The permission check is passed here; the error comes from the default file, which does not
    // exist yet.
    EXPECT_EQ(call(writer, "load_default_ini_directives"), error(-32603, "Failed to load default INI directives"));
    EXPECT_TRUE(config.json.isEmpty());
    writeDefaults("[\"memory_limit\"]");
    EXPECT_EQ(call(writer, "load_default_ini_directives"), (QJsonObject{{"id", 1}, {"result", "OK"}}));
    EXPECT_EQ(config.json.value("node_data.ini_directives"), "[\"memory_limit\"]");
    // The same list stored already: nothing is stored again (no new configuration to announce).
    const int writes = config.writes;
    EXPECT_EQ(call(writer, "load_default_ini_directives"), (QJsonObject{{"id", 1}, {"result", "OK"}}));
    EXPECT_EQ(config.writes, writes);
    EXPECT_EQ(call(reader, "load_default_ini_directives"), error(-32000, "Not authorized"));
    // A store that refuses the list: no reset reported.
    writeDefaults("[\"display_errors\"]");
    config.refuse_writes = true;
    EXPECT_EQ(call(writer, "load_default_ini_directives"), error(-32603, "Failed to load default INI directives"));
    EXPECT_EQ(config.json.value("node_data.ini_directives"), "[\"memory_limit\"]");
    config.refuse_writes = false;

    fleet->pre_finalize();
    EXPECT_TRUE(sessions.ns.isEmpty());
    auto reply = [&] {
        QJsonObject request{{"id", 1}};
        // Called on the object itself, since pre_finalize() has taken the namespace back from the
        // session manager. A call that comes this late gets an error reply, even for the method
        // that just returns a version.
        return *fleet->handle(reader, "version", request);
    }();
    EXPECT_EQ(reply, error(-32603, "Internal error"));
}

TEST_F(FleetTest, GetNodesAndGetNode)
{
    // An empty registry gives an empty array and not a missing result.
    EXPECT_EQ(call(reader, "get_nodes").value("result"), QJsonArray());
    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 1)));
    ASSERT_TRUE(registry->registerNode(client(2, "host-b", OldApi), login("web2", 2)));

    const QJsonArray nodes = call(reader, "get_nodes").value("result").toArray();
    ASSERT_EQ(nodes.size(), 2);
    QStringList names;
    for (const QJsonValue& v : nodes) {
        names << v["name"].toString();
        EXPECT_FALSE(v.toObject().contains("vornrpc_api_version"));
    }
    // Sorted because the test does not rely on the order in which the registry lists its nodes.
    names.sort();
    EXPECT_EQ(names, (QStringList{"web1", "web2/php-8.2"}));

    // The name shown in the list is the registry key, PHP version included for an old-API node,
    // and get_node expects it in just this form.
    const QJsonObject detail = call(reader, "get_node", {{"params", QJsonObject{{"name", "web2/php-8.2"}}}});
    EXPECT_EQ(detail.value("result")["vornrpc_api_version"].toInteger(), OldApi);

    struct Case {
        const char* what;
        QJsonObject extra;
        const char* message;
    };
    // A number as the name counts as present and then fails like an unknown node. The five cases
    // share one error code, so the message alone tells them apart.
    const Case cases[] = {
        {"no params", {}, "Missing 'params' element"},
        {"array params", {{"params", QJsonArray{"web1"}}}, "Invalid 'params' element; expected an object"},
        {"no name", {{"params", QJsonObject{{"node", "web1"}}}}, "Missing 'name' element"},
        {"number name", {{"params", QJsonObject{{"name", 5}}}}, "Node not found"},
        {"unknown name", {{"params", QJsonObject{{"name", "web9"}}}}, "Node not found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(reader, "get_node", c.extra), error(-32602, c.message)) << c.what;
}

TEST_F(FleetTest, NotificationsToSubscribers)
{
    // Ending a subscription that does not exist is no error.
    EXPECT_EQ(call(reader, "unsubscribe").value("result"), "OK");
    EXPECT_EQ(call(reader, "subscribe").value("result"), "OK");
    // A second subscription is accepted but does not double the messages: five arrive below, not
    // ten.
    EXPECT_EQ(call(reader, "subscribe").value("result"), "OK");
    const VornPHPX::Session other = makeUserSession("sid-other", VornPHPX::IUserManager::Read, "bob");
    EXPECT_EQ(call(other, "subscribe").value("result"), "OK");

    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 1)));
    registry->markNodeActive(1);
    registry->updateNodeExtensions(1, modules({{"core", 2, 1}}));
    registry->updateNodeIniDirectives(1, directives(3));
    // The fingerprint is new and the time stamp equal, so this login counts as an update and gives
    // the fifth notification; with the old fingerprint nothing would be announced.
    ASSERT_TRUE(registry->registerNode(client(1, "web1"), login("web1", 3, 2)));

    const QList<QJsonObject> got = sentTo("sid-reader");
    ASSERT_EQ(got.size(), 5);
    QStringList seen;
    for (const QJsonObject& m : got) {
        const QJsonObject p = m.value("params").toObject();
        // State notifications carry a reason and status notifications do not, so for the latter
        // the status takes its place in the list.
        seen << m.value("event").toString() + ":" + p.value("reason").toString(p.value("status").toString());
        EXPECT_EQ(p.value("name").toString(), "web1");
    }
    // Each notification shows the record as it is at delivery: the node is idle again by then.
    EXPECT_EQ(seen, (QStringList{"fleet.node_state:added", "fleet.node_status:idle",
                                 "fleet.node_state:extensions-updated", "fleet.node_state:ini-settings-updated",
                                 "fleet.node_state:updated"}));
    EXPECT_EQ(got[0].value("params")["status"].toString(), "idle");
    EXPECT_EQ(got[0].value("params")["php_version"].toString(), "8.3.12-dev");
    EXPECT_EQ(sentTo("sid-other").size(), 5);

    // Unsubscribed and ended sessions receive nothing more; a purge is one "expired" status.
    call(other, "unsubscribe");
    // This session did not unsubscribe, so it is the signal of its end that must remove it from
    // the subscribers.
    emit sessions.sessionDestroyed(reader);
    const VornPHPX::Session third = makeUserSession("sid-third", VornPHPX::IUserManager::Read);
    call(third, "subscribe");
    sessions.sent.clear();
    {
        NodeData n = node("web1");
        QWriteLocker l(&n.lock());
        // Zero seconds lies decades back, far past the removal limit, so one ageing step purges
        // the node. It is idle since its last login; an active node within its 300 s would be
        // kept.
        n->lastSeen = VTime::Timestamp(0, 0);
    }
    registry->updateNodeStatuses(VTime::now());
    EXPECT_TRUE(sentTo("sid-reader").isEmpty());
    EXPECT_TRUE(sentTo("sid-other").isEmpty());
    const QList<QJsonObject> purge = sentTo("sid-third");
    // The registry signals the purge as a removal, and the fleet session passes it on as a status
    // with nothing but the name and the word expired.
    ASSERT_EQ(purge.size(), 1);
    EXPECT_EQ(purge[0], (QJsonObject{{"event", "fleet.node_status"},
                                      {"params", QJsonObject{{"name", "web1"}, {"status", "expired"}}}}));

    // After pre_finalize a node event sends nothing and says why.
    LogCapture log;
    sessions.sent.clear();
    fleet->pre_finalize();
    // The registry itself goes on taking logins after the fleet session has let go of its
    // interfaces.
    ASSERT_TRUE(registry->registerNode(client(2, "web2"), login("web2", 3, 1)));
    EXPECT_TRUE(sentTo("sid-third").isEmpty());
    EXPECT_EQ(log.count("No ISession interface"), 1);
}

TEST_F(FleetTest, PostInitNeedsBothInterfaces)
{
    LogCapture log;
    // A second session on the same registry, so that the failures below leave the one made ready
    // in SetUp() alone.
    ZMQ::Session second(*registry);
    TestApplication bare;
    EXPECT_FALSE(second.post_init(&bare));
    EXPECT_EQ(log.count("No IUserManager interface"), 1);
    // Each step supplies what the last attempt lacked, so the next check is the one that fails.
    // The log lines show their order: the user manager, then its service, then the session
    // manager.
    bare.registerInterface("IUserManager", &users);
    users.hasService = false;
    EXPECT_FALSE(second.post_init(&bare));
    EXPECT_EQ(log.count("Failed to register service"), 1);
    users.hasService = true;
    EXPECT_FALSE(second.post_init(&bare));
    EXPECT_EQ(log.count("No ISession interface"), 1);
}

} // namespace

#include "ox_zmq_node_registry_test.moc"
