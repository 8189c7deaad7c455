// Arbitrary JSON through every job and run printer of orreryctl's job commands (and the queue
// printers). The first byte picks the UTC flag, the terminal width and the details' mode; the rest
// is a job or run object, or an array of them. The printers' output goes to a file that is read
// back: no control character may appear in it but the layout's own line feeds and tabs.

#include "jobqueue/vctl_mod_jq_job_format.h"
#include "jobqueue/vctl_mod_jq_queue_format.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// Standard output into a file of its own, emptied before every input.
FILE* output_file()
{
    static FILE* file = [] {
        FILE* f = std::tmpfile();
        ::dup2(::fileno(f), STDOUT_FILENO);
        return f;
    }();
    return file;
}

void check_output()
{
    std::fflush(stdout);
    FILE* f = output_file();
    std::string text;
    char buffer[4096];
    std::rewind(f);
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
            std::fprintf(stderr, "raw control byte 0x%02x at %zu\n", c, i);
            std::abort();
        }
    }
}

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
    FILE* f = output_file();
    std::fflush(stdout);
    if (::ftruncate(::fileno(f), 0) != 0)
        return 0;
    std::rewind(stdout);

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
    check_output();
    return 0;
}
