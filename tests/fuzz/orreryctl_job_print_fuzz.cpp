// Arbitrary JSON through every job and run printer of orreryctl's job commands (and the queue
// printers). The first byte picks the UTC flag, the terminal width and the details' mode; the rest
// is a job or run object, or an array of them. The printers' output goes to a file that is read
// back: no control character may appear in it but the layout's own line feeds and tabs.

#include "jobqueue/vctl_mod_jq_job_format.h"
#include "jobqueue/vctl_mod_jq_queue_format.h"

#include "fuzz_stdout.h"

#include <QJsonDocument>

#include <cstdint>

namespace {

void print_all(const QJsonObject& object, bool utc, std::optional<int> columns, uint8_t mode)
{
    using namespace OrreryCtl::JQ;
    JobFlagState state;
    state.mode = mode;
    state.display_timezone = object.value(QStringLiteral("display_timezone")).toString();
    format_job_row(object, utc, columns);
    print_job_details(object, state, utc);
    print_run_details(object, utc);
    format_history_row(object, utc, columns);
    format_queue_row(object);
    print_queue_details(object);
    std::fputs(format_queue_label(object.value(QStringLiteral("queue")).toObject()).toUtf8().constData(), stdout);
    std::fputs(format_json_map(object).toUtf8().constData(), stdout);
    std::fputs(indent_lines(object.value(QStringLiteral("output")).toString()).toUtf8().constData(), stdout);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (!FuzzStdout::reset())
        return 0;

    const uint8_t pick = data[0];
    const bool utc = pick & 1;
    static const std::optional<int> widths[] = {std::nullopt, 80, 107, 200};
    const std::optional<int> columns = widths[(pick >> 1) & 3];
    const auto mode = uint8_t((pick >> 3) % 3);

    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    if (document.isArray()) {
        const QJsonArray sorted = OrreryCtl::JQ::sort_jobs(document.array(), pick >> 5);
        for (const QJsonValue& value : sorted)
            print_all(value.toObject(), utc, columns, mode);
    } else {
        print_all(document.object(), utc, columns, mode);
    }
    FuzzStdout::check();
    return 0;
}
