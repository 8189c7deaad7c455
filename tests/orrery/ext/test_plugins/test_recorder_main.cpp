// Test plug-in: looks up every interface by its registry name in postInit, casts it by its
// identifier and writes what it found, then one line per feed signal it receives, to the file named
// by the directive test_recorder.file. Lines:
//   found <name> <identifier> | missing <name> | uncast <name>
//   other-version <name> null|cast         (the identifier with another version)
//   <interface>.<signal> <request id>      (one per feed signal, on the main thread)
//   IJobQueue.statistics <queued tasks> <active queues> <suspended queues>
//   IJobQueue.<signal> <arguments>          (then the statistics again)

#include "test_extension.h"

#include <icodetracing.h>
#include <icodetracingreal.h>
#include <iconfig.h>
#include <ijobqueue.h>
#include <ikitereal.h>
#include <imonitor.h>
#include <imonitorreal.h>
#include <iopentelemetry.h>
#include <iphpreal.h>
#include <iphprequest.h>
#include <isession.h>
#include <iusermanager.h>
#include <ivornrpc.h>
#include <izeromq.h>

#include <QFile>
#include <QObject>
#include <QThread>
#include <QtPlugin>

#include <memory>

namespace TestRecorder {

// Pairs the name an object is registered under with the identifier string its interface is cast
// by.
struct Known {
    const char* name;
    const char* iid;
};

// The lookups run in table order, so this order is also the order of the found, missing and uncast
// lines in the output file.
const Known kInterfaces[] = {
    {"IConfig", VornPHPX_IConfig_iid},
    {"ISession", VornPHPX_ISession_iid},
    {"IUserManager", VornPHPX_IUserManager_iid},
    {"IPhpReal", VornPHPX_IPhpReal_iid},
    {"IKiteReal", VornPHPX_IKiteReal_iid},
    {"IMonitorReal", VornPHPX_IMonitorReal_iid},
    {"ICodeTracingReal", VornPHPX_ICodeTracingReal_iid},
    {"IZeroMQ", VornPHPX_IZeroMQ_iid},
    {"IVornRPC", VornPHPX_IVornRPC_iid},
    {"IPhpRequest", VornPHPX_IPhpRequest_iid},
    {"IMonitor", VornPHPX_IMonitor_iid},
    {"IJobQueue", VornPHPX_IJobQueue_iid},
    {"ICodeTracing", VornPHPX_ICodeTracing_iid},
    {"IOpenTelemetry", VornPHPX_IOpenTelemetry_iid},
};

// Casts through the identifier string given at run time instead of the one bound to the type by
// qobject_cast. The iid must belong to Interface, because the static_cast from void* checks
// nothing. The result is null both when the name is not registered and when the object does not
// know the identifier.
template <class Interface>
Interface* cast(VornPHPX::IApplication* app, const char* name, const char* iid)
{
    QObject* object = app->getInterface(name);
    return object ? static_cast<Interface*>(object->qt_metacast(iid)) : nullptr;
}

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.Recorder")
public:
    Extension() : ExtensionBase("Orrery test recorder") {}

    bool initPlugin(VornPHPX::IApplication*) override
    {
        // The directive is required: without a file there is nowhere to record to, so the plug-in
        // refuses to load.
        const auto path = directive("test_recorder.file");
        if (!path) {
            VLOG(VLogger::Error, "No test_recorder.file directive");
            return false;
        }
        m_file = std::make_unique<QFile>(*path);
        // The file is opened during init because postInit writes its first lines at once. Truncate
        // drops the lines of an earlier run, so a test reads only those of the current one.
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            VLOG(VLogger::Error, "Cannot open '{}'", *path);
            return false;
        }
        return true;
    }

    bool postInit(VornPHPX::IApplication* app) override
    {
        // The steps of postInit fix the order of the first lines: all lookups, then the
        // configuration round trip, the two request ids, and last the job queue statistics.
        // Signals may add their lines from the moment they are connected.
        for (const Known& known : kInterfaces)
            lookUp(app, known);
        useConfig(cast<VornPHPX::IConfig>(app, "IConfig", VornPHPX_IConfig_iid));
        if (auto* ids = cast<VornPHPX::IPhpRequest>(app, "IPhpRequest", VornPHPX_IPhpRequest_iid)) {
            // Two ids are drawn in a row so that a test can compare them and see how the source
            // advances. Both are used up by this, so later requests get the ids that follow.
            const unsigned first = ids->nextRequestId();
            const unsigned second = ids->nextRequestId();
            write(QStringLiteral("IPhpRequest.nextRequestId %1 %2").arg(first).arg(second));
        }
        connectFeeds(app);
        useJobQueue(cast<VornPHPX::IJobQueue>(app, "IJobQueue", VornPHPX_IJobQueue_iid));
        return true;
    }

    void finalize(VornPHPX::IApplication*) override
    {
        // The closing line must be written before the reset, which destroys the QFile and so
        // closes it. Any write after that returns early on the null pointer.
        if (m_file)
            write(QStringLiteral("finalize"));
        m_file.reset();
    }

private:
    void write(const QString& line)
    {
        if (!m_file)
            return;
        m_file->write(line.toUtf8() + '\n');
        // Flushing after every line lets another process read the record while the daemon is still
        // running, and keeps the lines already written if the daemon ends abruptly.
        m_file->flush();
    }

    // Writes one line for a missing or uncast interface and two for a found one. The casts use the
    // raw qt_metacast, so only the identifier string decides the outcome.
    void lookUp(VornPHPX::IApplication* app, const Known& known)
    {
        QObject* object = app->getInterface(known.name);
        const QString name = QString::fromLatin1(known.name);
        if (!object) {
            write(QStringLiteral("missing %1").arg(name));
            return;
        }
        // The object is registered but does not answer to this identifier, as happens when plug-in
        // and daemon were built against different interface versions.
        if (!object->qt_metacast(known.iid)) {
            write(QStringLiteral("uncast %1").arg(name));
            return;
        }
        write(QStringLiteral("found %1 %2").arg(name, QString::fromLatin1(known.iid)));
        // The same identifier with another version must not cast.
        QByteArray other(known.iid);
        // Keeps everything up to and including the last slash and puts another version behind it,
        // so an identifier ending in "/1.0" ends in "/99.0". If there were no slash, lastIndexOf
        // would give -1, left(0) an empty string, and the result would be just "99.0".
        other = other.left(other.lastIndexOf('/') + 1) + "99.0";
        write(QStringLiteral("other-version %1 %2").arg(name, object->qt_metacast(other.constData()) ? "cast" : "null"));
    }

    void useConfig(VornPHPX::IConfig* config)
    {
        if (!config)
            return;
        // Connected before setValue below, so that a change signal raised by that call is recorded
        // as well.
        connect(config, &VornPHPX::IConfig::changed, this,
                [this](VornPHPX::IConfig::ConfID_t id) { write(QStringLiteral("IConfig.changed %1").arg(id)); });
        // Writes a value and reads it back in two forms, as a variant and as JSON. A form that
        // yields nothing shows up as "none" in the line, so a failed round trip is visible to the
        // test.
        const auto id = config->setValue(QStringLiteral("test"), QStringLiteral("answer"), 42);
        const auto value = config->getValue(QStringLiteral("test"), QStringLiteral("answer"));
        write(QStringLiteral("IConfig.setValue %1 getValue %2 json %3")
                  .arg(id)
                  .arg(value ? value->toString() : QStringLiteral("none"))
                  .arg(QString::fromUtf8(config->getJsonValue(QStringLiteral("test"), QStringLiteral("answer"))
                                             .value_or("none"))));
    }

    // The statistics at start and after every signal: a listener may ask for them from its slot.
    void useJobQueue(VornPHPX::IJobQueue* jobs)
    {
        if (!jobs)
            return;
        // The lambda holds the raw jobs pointer and is copied into each connection below. Those
        // slots run only when jobs emits, so the pointer is valid whenever they use it.
        const auto statistics = [this, jobs] {
            const VornPHPX::IJobQueue::Statistics s = jobs->statistics();
            write(QStringLiteral("IJobQueue.statistics %1 %2 %3").arg(s.queued_tasks).arg(s.active_queues).arg(s.suspended_queues));
        };
        // Writes the signal first and the statistics after it, so each signal line is followed by
        // the counts read from within its slot.
        const auto line = [this, statistics](const QString& text) {
            write(QStringLiteral("IJobQueue.") + text);
            statistics();
        };
        using VornPHPX::IJobQueue;
        // The status enums are written as plain integers, so a test compares numbers and not
        // names.
        connect(jobs, &IJobQueue::queue_status_changed, this, [line](qlonglong id, JQ::Queue::Status status) {
            line(QStringLiteral("queue_status_changed %1 %2").arg(id).arg(int(status)));
        });
        connect(jobs, &IJobQueue::task_finished, this,
                [line](qlonglong queue, qlonglong job, qlonglong task, JQ::Job::Status status) {
                    line(QStringLiteral("task_finished %1 %2 %3 %4").arg(queue).arg(job).arg(task).arg(int(status)));
                });
        connect(jobs, &IJobQueue::job_status_changed, this, [line](qlonglong queue, qlonglong job, JQ::Job::Status status) {
            line(QStringLiteral("job_status_changed %1 %2 %3").arg(queue).arg(job).arg(int(status)));
        });
        connect(jobs, &IJobQueue::job_finished, this, [line](qlonglong queue, qlonglong job, JQ::Job::Status status) {
            line(QStringLiteral("job_finished %1 %2 %3").arg(queue).arg(job).arg(int(status)));
        });
        connect(jobs, &IJobQueue::job_scheduled_by_php, this, [line](orrery::data::php::RequestId id, qlonglong job) {
            line(QStringLiteral("job_scheduled_by_php %1 %2").arg(id.value()).arg(job));
        });
        // Records the starting counts, before any signal line that comes later through the event
        // loop.
        statistics();
    }

    // One line per signal; the thread check shows that a feed arrives on the main thread.
    template <class Record>
    auto recorder(const char* what)
    {
        // Builds the slot for one feed signal. The pointer what is stored and not copied, so it
        // must outlive the connection; the callers pass string literals. With this as the context
        // object, Qt's automatic connection queues a signal emitted on another thread to the
        // thread this object lives in. The suffix " off-main-thread" therefore appears only if a
        // slot runs on some other thread than that.
        return [this, what](const Record& record) {
            write(QStringLiteral("%1 %2%3")
                      .arg(QString::fromLatin1(what))
                      .arg(requestId(record))
                      .arg(QThread::currentThread() == thread() ? QString() : QStringLiteral(" off-main-thread")));
        };
    }

    // Some signals carry the bare id and others a record that contains it. For a RequestId
    // argument overload resolution prefers this plain function to the equally good template below,
    // so one recorder serves both kinds.
    static qint64 requestId(const orrery::data::php::RequestId& id) { return id.value(); }
    template <class Record>
    static qint64 requestId(const Record& record)
    {
        // Record must work with -> and have a request_id member; a feed type without one fails to
        // compile here.
        return record->request_id.value();
    }

    // Each feed is optional: when the cast gives null its block is skipped, and the earlier lookup
    // has already recorded why.
    void connectFeeds(VornPHPX::IApplication* app)
    {
        namespace php = orrery::data::php;
        namespace kite = orrery::data::kite;
        namespace ct = orrery::data::codetrace;
        using VornPHPX::IPhpReal;
        // The template argument given to recorder must suit the argument type of the signal, since
        // it cannot be deduced from the name string.
        if (auto* f = cast<IPhpReal>(app, "IPhpReal", VornPHPX_IPhpReal_iid)) {
            connect(f, &IPhpReal::rinit, this, recorder<php::RequestId>("IPhpReal.rinit"));
            connect(f, &IPhpReal::rinit_data, this, recorder<php::RInit>("IPhpReal.rinit_data"));
            connect(f, &IPhpReal::request_headers, this, recorder<php::RequestHeaders>("IPhpReal.request_headers"));
            connect(f, &IPhpReal::post_data, this, recorder<php::PostData>("IPhpReal.post_data"));
            connect(f, &IPhpReal::superglobals, this, recorder<php::Superglobals>("IPhpReal.superglobals"));
            connect(f, &IPhpReal::php_error, this, recorder<php::ErrorData>("IPhpReal.php_error"));
            // This signal has two arguments, so it needs its own lambda. Its line also names the
            // job and has no thread check.
            connect(f, &IPhpReal::job_scheduled, this, [this](php::RequestId id, qint64 job) {
                write(QStringLiteral("IPhpReal.job_scheduled %1 job %2").arg(id.value()).arg(job));
            });
            connect(f, &IPhpReal::superglobals_changed, this,
                    recorder<php::Superglobals>("IPhpReal.superglobals_changed"));
            connect(f, &IPhpReal::response_headers, this,
                    recorder<php::ResponseHeaders>("IPhpReal.response_headers"));
            connect(f, &IPhpReal::response_body, this, recorder<php::ResponseBody>("IPhpReal.response_body"));
            connect(f, &IPhpReal::rshutdown_data, this, recorder<php::RShutdown>("IPhpReal.rshutdown_data"));
            connect(f, &IPhpReal::rshutdown, this, recorder<php::RequestId>("IPhpReal.rshutdown"));
        }
        using VornPHPX::IKiteReal;
        if (auto* f = cast<IKiteReal>(app, "IKiteReal", VornPHPX_IKiteReal_iid)) {
            connect(f, &IKiteReal::functions, this, recorder<kite::Functions>("IKiteReal.functions"));
            connect(f, &IKiteReal::storage, this, recorder<kite::Storage>("IKiteReal.storage"));
            connect(f, &IKiteReal::sql_queries, this, recorder<kite::SqlQueries>("IKiteReal.sql_queries"));
        }
        using VornPHPX::IMonitorReal;
        // The monitor feed has a single signal, and its events carry a request id like the other
        // records, so the common recorder fits.
        if (auto* f = cast<IMonitorReal>(app, "IMonitorReal", VornPHPX_IMonitorReal_iid))
            connect(f, &IMonitorReal::monitor_event, this,
                    recorder<orrery::data::monitor::Event>("IMonitorReal.monitor_event"));
        using VornPHPX::ICodeTracingReal;
        if (auto* f = cast<ICodeTracingReal>(app, "ICodeTracingReal", VornPHPX_ICodeTracingReal_iid)) {
            connect(f, &ICodeTracingReal::requested, this, recorder<php::RequestId>("ICodeTracingReal.requested"));
            connect(f, &ICodeTracingReal::header, this, recorder<ct::Header>("ICodeTracingReal.header"));
            connect(f, &ICodeTracingReal::data, this, recorder<ct::Data>("ICodeTracingReal.data"));
            connect(f, &ICodeTracingReal::add_data, this, recorder<ct::AddData>("ICodeTracingReal.add_data"));
        }
    }

    // Null before init and after finalize; write relies on this to know whether it may record.
    std::unique_ptr<QFile> m_file;
};

} // namespace TestRecorder

#include "test_recorder_main.moc"
