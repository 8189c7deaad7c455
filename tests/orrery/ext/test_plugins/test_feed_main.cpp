// Test plug-in: stands in for the node link's four feed objects ("IPhpReal", "IKiteReal",
// "IMonitorReal", "ICodeTracingReal"). When the daemon is ready it emits one of every feed signal
// for the request test_feed.request_id (default 7) from a thread of its own, as the node link's
// worker does, ending with rshutdown_data and rshutdown.

#include "feed_objects.h"
#include "test_extension.h"

#include <QObject>
#include <QtPlugin>

#include <memory>
#include <thread>

namespace TestFeed {

using TestPlugins::CodeTraceFeed;
using TestPlugins::KiteFeed;
using TestPlugins::MonitorFeed;
using TestPlugins::PhpFeed;

// A record of the given type that names the request.
template <class Record>
Record record(qint64 id)
{
    // Each call makes a fresh payload and sets just its request_id, so no two signals share a
    // record.
    auto* payload = new typename Record::payload_type;
    payload->request_id = id;
    return Record(payload);
}

// Owns the four feed objects, registers them during init and plays the whole feed when the
// application signals ready.
class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.Feed")
public:
    Extension() : ExtensionBase("Orrery test feed") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        bool ok = true;
        // Without the directive the text "7" is parsed, so ok turns false only for a configured
        // value that is no 64-bit integer. With 12 configured, every signal below names request
        // 12.
        m_requestId = directive("test_feed.request_id").value_or(QStringLiteral("7")).toLongLong(&ok);
        if (!ok) {
            VLOG(VLogger::Error, "Invalid value for the directive 'test_feed.request_id'");
            // Returns before any feed object exists, which leaves m_php null for the check in
            // finalize.
            return false;
        }
        m_php = std::make_unique<PhpFeed>();
        m_kite = std::make_unique<KiteFeed>();
        m_monitor = std::make_unique<MonitorFeed>();
        m_codeTrace = std::make_unique<CodeTraceFeed>();
        app->registerInterface("IPhpReal", m_php.get());
        app->registerInterface("IKiteReal", m_kite.get());
        app->registerInterface("IMonitorReal", m_monitor.get());
        app->registerInterface("ICodeTracingReal", m_codeTrace.get());
        return true;
    }

    bool postInit(VornPHPX::IApplication* app) override
    {
        // Waiting for ready rather than emitting here gives consumers that connect in their own
        // postInit the whole feed, even when they load after this plug-in.
        connect(app, &VornPHPX::IApplication::ready, this, &Extension::emitFeed);
        return true;
    }

    void finalize(VornPHPX::IApplication* app) override
    {
        // One check stands for all four: initPlugin creates them together, after its only failure
        // exit.
        if (m_php) {
            app->unregisterInterface("IPhpReal", m_php.get());
            app->unregisterInterface("IKiteReal", m_kite.get());
            app->unregisterInterface("IMonitorReal", m_monitor.get());
            app->unregisterInterface("ICodeTracingReal", m_codeTrace.get());
        }
        m_php.reset();
        m_kite.reset();
        m_monitor.reset();
        m_codeTrace.reset();
    }

private:
    void emitFeed()
    {
        namespace php = orrery::data::php;
        namespace kite = orrery::data::kite;
        namespace ct = orrery::data::codetrace;
        // A local copy for the thread to capture by value; this is captured as well, to reach the
        // feed objects.
        const qint64 id = m_requestId;
        // Emitted from another thread, so every consumer gets them queued, in this order.
        std::thread worker([this, id] {
            // A single thread emits everything, which is what fixes the order across the four
            // objects. The end-to-end test compares the received list with this sequence, so a
            // signal added or moved here has to change there too.
            emit m_php->rinit(php::RequestId(id));
            emit m_php->rinit_data(record<php::RInit>(id));
            emit m_php->request_headers(record<php::RequestHeaders>(id));
            emit m_php->post_data(record<php::PostData>(id));
            emit m_php->superglobals(record<php::Superglobals>(id));
            emit m_php->php_error(record<php::ErrorData>(id));
            // The 42 is the job id, which the end-to-end test expects next to the request id.
            emit m_php->job_scheduled(php::RequestId(id), 42);
            emit m_kite->functions(record<kite::Functions>(id));
            emit m_kite->storage(record<kite::Storage>(id));
            emit m_kite->sql_queries(record<kite::SqlQueries>(id));
            emit m_monitor->monitor_event(record<orrery::data::monitor::Event>(id));
            emit m_codeTrace->requested(php::RequestId(id));
            emit m_codeTrace->header(record<ct::Header>(id));
            emit m_codeTrace->data(record<ct::Data>(id));
            emit m_codeTrace->add_data(record<ct::AddData>(id));
            // Carries the same record type as superglobals above; only the signal tells the two
            // apart.
            emit m_php->superglobals_changed(record<php::Superglobals>(id));
            emit m_php->response_headers(record<php::ResponseHeaders>(id));
            emit m_php->response_body(record<php::ResponseBody>(id));
            emit m_php->rshutdown_data(record<php::RShutdown>(id));
            // Has to stay last: the end-to-end test takes this signal as the end of the feed and
            // then stops the daemon.
            emit m_php->rshutdown(php::RequestId(id));
        });
        // Blocks the thread that runs emitFeed until the last signal is out, so queued slots
        // living in that thread run only once it is back in its event loop. A blocking queued
        // connection to it would deadlock here.
        worker.join();
    }

    qint64 m_requestId = 7;
    std::unique_ptr<PhpFeed> m_php;
    std::unique_ptr<KiteFeed> m_kite;
    std::unique_ptr<MonitorFeed> m_monitor;
    std::unique_ptr<CodeTraceFeed> m_codeTrace;
};

} // namespace TestFeed

#include "test_feed_main.moc"
