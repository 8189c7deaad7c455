// Arbitrary arguments after `jobqueue job add` or `jobqueue job update` (the first byte picks which;
// the rest, cut at NUL bytes, are the words), run through the tool against the fake daemon, with
// standard input at its end. The run must end with one of the tool's results, and a job is sent
// only when every check passed: an added job has a type, a time zone only beside a cron schedule;
// an update names a job and changes something.
// Run with -close_fd_mask=3 and the dictionary beside it.

#include "fake_orreryd.h"
#include "orreryctl_app.h"
#include "orreryctl_modules.h"

#include <VLogger.h>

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

    Setup()
    {
        VLogger::setMaxVerbosity(VLogger::Error, std::string());
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        fake = std::make_unique<FakeOrreryd::Server>(dir.path());
        fake->answer_any(FakeOrreryd::Reply::with_result(QJsonValue()));
        fake->answer("jq.add_job", FakeOrreryd::Reply::with_result(41));
        fake->answer("jq.update_job", FakeOrreryd::Reply::with_result(5));
        fake->answer("jq.has_queue", FakeOrreryd::Reply::with_result(true));
        config = fake->config_path().toStdString();
    }
};

void check_sent(const QJsonObject& params, bool add)
{
    if (add) {
        const QString type = params.value("type").toString();
        const QJsonObject schedule = params.value("schedule").toObject();
        if ((type != "cli" && type != "http") || (schedule.contains("timezone") && !schedule.contains("cron")))
            std::abort();
    } else if (params.value("id").toDouble() < 1 || params.size() < 2) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size == 0)
        return 0;
    const bool add = data[0] & 1;
    std::vector<std::string> words{"orreryctl", "-c", setup.config, "jobqueue", "job", add ? "add" : "update"};
    std::string current;
    for (size_t i = 1; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    words.push_back(current);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    setup.fake->clear_log();
    OrreryCtl::Result r;
    {
        OrreryCtl::App app(int(words.size()), argv.data());
        OrreryCtl::add_modules(app);
        r = app.run();
    }
    if (r != 0 && r != 1 && r != 256 && r != 257)
        std::abort();
    for (const FakeOrreryd::Request& request : setup.fake->requests()) {
        if (request.method == "jq.add_job")
            check_sent(request.json.value("params").toObject(), true);
        else if (request.method == "jq.update_job")
            check_sent(request.json.value("params").toObject(), false);
    }
    return 0;
}
