// Arbitrary bytes as the input of `jobqueue queue import` and `jobqueue job import` (the first byte
// picks the command, --yes, --suspend or --utc and a QUEUE), read from a file through the tool
// against the fake daemon; the prompts see the end of input. The run must end with one of the
// tool's results, and an import request goes out only for a document that passes the checks:
// metadata with a version, and for a queue import the queue shapes (one default queue among
// "queues"), for a job import a single queue with a non-empty jobs array.
// Run with -close_fd_mask=3 and the dictionary beside it.

#include "fake_orreryd.h"
#include "fuzz_argv.h"
#include "orreryctl_app.h"
#include "orreryctl_modules.h"

#include <VLogger.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<FakeOrreryd::Server> fake;
    std::string config;
    std::string input;

    Setup()
    {
        VLogger::setMaxVerbosity(VLogger::Error, std::string());
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        fake = std::make_unique<FakeOrreryd::Server>(dir.path());
        fake->answer_any(FakeOrreryd::Reply::with_result(true));
        config = fake->config_path().toStdString();
        input = dir.filePath(QStringLiteral("input.json")).toStdString();
    }
};

bool valid_queue(const QJsonObject& queue)
{
    return !queue.isEmpty() && (queue.value("default").toBool() || queue.contains("name")) && queue.value("jobs").isArray();
}

// What must hold of a document whose import was sent.
void check_sent(const QString& method, const QJsonObject& params)
{
    if (method == "jq.import_jobs") {
        // The jobs alone (and the queue named on the command line).
        if (params.value("jobs").toArray().isEmpty() || params.contains("metadata"))
            std::abort();
        return;
    }
    if (!params.value("metadata").toObject().contains("version"))
        std::abort();
    if (method == "jq.import_queues") {
        const QJsonArray queues = params.value("queues").toArray();
        int defaults = 0;
        for (const QJsonValue& q : queues) {
            if (!q.isObject() || !valid_queue(q.toObject()))
                std::abort();
            defaults += q.toObject().value("default").toBool() ? 1 : 0;
        }
        if (defaults != 1)
            std::abort();
    } else if (method == "jq.import_queue") {
        if (params.contains("queues") || !valid_queue(params.value("queue").toObject()))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    QFile file(QString::fromStdString(setup.input));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();

    const bool jobs = pick & 1;
    std::vector<std::string> words{"orreryctl", "-c", setup.config, "jobqueue", jobs ? "job" : "queue", "import"};
    if (jobs && (pick & 8))
        words.push_back("name:other");
    words.push_back("-f");
    if (pick & 2)
        words.insert(words.end() - 1, "--yes");
    if (pick & 4)
        words.insert(words.end() - 1, jobs ? "--utc" : "--suspend");
    // The file name is the last word, given as the words' "input".
    fuzzinput::Argv argv(words, reinterpret_cast<const uint8_t*>(setup.input.data()), setup.input.size(), 64);

    setup.fake->clear_log();
    OrreryCtl::Result r;
    {
        OrreryCtl::App app(argv.argc(), argv.argv());
        OrreryCtl::add_modules(app);
        r = app.run();
    }
    if (r != 0 && r != 1 && r != 256 && r != 257)
        std::abort();
    for (const FakeOrreryd::Request& request : setup.fake->requests()) {
        const QJsonObject params = request.json.value("params").toObject();
        if (request.method == "jq.import_jobs") {
            check_sent(request.method, params);
            continue;
        }
        if (request.method.startsWith("jq.import_queue")) {
            check_sent(request.method, params);
            continue;
        }
        // Only the suspension of a queue import may come before it.
        if (jobs || !(pick & 4) || !request.method.contains("queue"))
            std::abort();
    }
    return 0;
}
