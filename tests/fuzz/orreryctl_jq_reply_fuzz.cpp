// Arbitrary daemon replies into every operation of orreryctl's job-queue client, and arbitrary JSON
// into the queue printers. The input, ended by an empty line, is the fake daemon's answer to every
// request, followed by a plain null result so that a reply the client passes over (a
// notification) never leaves it waiting. Failures may only come as VException.
// Run with -close_fd_mask=3 -detect_leaks=0 and the dictionary beside it: the printers write to standard output, and every
// input makes a connection whose receive buffer reserves 1 MiB, which the leak scan would walk.

#include "fake_orreryd.h"
#include "jobqueue/vctl_mod_jq_queue_format.h"
#include "jobqueue/vctl_mod_jq_rpc.h"
#include "orreryctl_app.h"

#include <VLogger.h>
#include <vexception.h>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<FakeOrreryd::Server> fake;
    std::string program = "orreryctl";
    std::string option = "-c";
    std::string config;

    Setup()
    {
        VLogger::setMaxVerbosity(VLogger::Error, std::string());
        fake = std::make_unique<FakeOrreryd::Server>(dir.path());
        config = fake->config_path().toStdString();
    }
};

void run_operations(OrreryCtl::JQ::Rpc& rpc)
{
    const QVariant id = qint64(1);
    const QVariant name = QStringLiteral("q");
    const std::vector<std::function<void()>> operations = {
        [&] { rpc.get_queues(); },
        [&] { rpc.export_queues(); },
        [&] { rpc.export_queue(name); },
        [&] { rpc.import_queues(QJsonObject{{"queues", QJsonArray{}}}); },
        [&] { rpc.import_queue(QJsonObject{{"queue", QJsonObject{}}}); },
        [&] { rpc.has_queue(id); },
        [&] { rpc.has_queue(QStringLiteral("q")); },
        [&] { OrreryCtl::JQ::format_queue_row(rpc.get_queue(QVariant())); },
        [&] { rpc.suspend_queue(id); },
        [&] { rpc.suspend_queues(); },
        [&] { rpc.activate_queue(name); },
        [&] { rpc.activate_queues(); },
        [&] { rpc.update_queue(QJsonObject{{"queue", 1}}); },
        [&] { rpc.is_queue_suspended(id); },
        [&] { rpc.are_queues_suspended(); },
        [&] { rpc.add_queue(QJsonObject{{"name", "q"}}); },
        [&] { rpc.delete_queue(id); },
        [&] { rpc.get_jobs(QVariant(), false); },
        [&] { rpc.get_job(1); },
        [&] { rpc.get_job_history(qint64(1)); },
        [&] { rpc.get_job_history(QJsonObject{{"cursor", ""}}); },
        [&] { rpc.get_task(1); },
        [&] { rpc.add_job(QJsonObject{}); },
        [&] { rpc.update_job(QJsonObject{{"id", 1}}); },
        [&] { rpc.delete_job(1); },
        [&] { rpc.suspend_job(1); },
        [&] { rpc.activate_job(1); },
        [&] { rpc.run_now(1); },
        [&] { rpc.import_jobs(name, QJsonArray{}); },
        [&] { rpc.timezones(); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
        } catch (const VException&) {
        }
    }
}

void print_queues(const QByteArray& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    QJsonArray queues = document.isArray() ? document.array() : QJsonArray{document.object()};
    for (const QJsonValue& queue : queues) {
        const QJsonObject object = queue.toObject();
        OrreryCtl::JQ::format_queue_row(object);
        OrreryCtl::JQ::print_queue_details(object);
        OrreryCtl::JQ::queue_jobs_count(object);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    print_queues(bytes);

    setup.fake->clear_log();
    setup.fake->answer_any(FakeOrreryd::Reply::raw_bytes(bytes + "\n\n{\"id\":0,\"result\":null}\n\n"));
    std::vector<char*> argv{setup.program.data(), setup.option.data(), setup.config.data(), nullptr};
    OrreryCtl::App app(3, argv.data());
    app.parse_global_options();
    OrreryCtl::JQ::Rpc rpc(&app);
    run_operations(rpc);
    return 0;
}
