// Arbitrary JSON through every printer of orreryctl's fleet and monitoring commands: the node table
// and node details, the issue header and rows (also coloured), the event rows and the details of
// an issue or event. The first byte picks the UTC, full, colour and sort flags; the rest is an
// issue, event or node object, or an array of them. Nothing may crash, and the output may hold no
// control character but the layout's line feeds and tabs and the rows' own colour sequences.

#include "fleet/vctl_mod_fleet_list.h"
#include "fleet/vctl_mod_fleet_print.h"
#include "monitoring/vctl_mod_mon_format.h"

#include "fuzz_stdout.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

namespace {

void put(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

void print_all(const QJsonObject& object, bool utc, bool full, bool colour, bool native_order)
{
    using namespace OrreryCtl;
    Mon::print_issue_row(object, utc, colour);
    Mon::print_event_row(object, utc, full);
    Mon::print_event_details(object, utc, full);
    put(Fleet::Print::node_details(object, utc, native_order));
    put(Mon::json_value_text(object.value(QStringLiteral("user_data")), int(object.value(QStringLiteral("depth")).toInt() & 7)));
    put(Mon::format_size(object.value(QStringLiteral("memory_usage_bytes")).toDouble()));
    put(Mon::format_duration(object.value(QStringLiteral("exec_delay_sec")).toDouble()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !FuzzStdout::reset())
        return 0;
    const uint8_t pick = data[0];
    const bool utc = pick & 1;
    const bool full = pick & 2;
    const bool colour = pick & 4;
    const bool native_order = pick & 8;

    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    QList<QJsonObject> objects;
    if (document.isArray()) {
        for (const QJsonValue& value : document.array())
            objects.append(value.toObject());
    } else {
        objects.append(document.object());
    }
    OrreryCtl::Mon::print_issue_header(utc);
    for (const QJsonObject& object : objects)
        print_all(object, utc, full, colour, native_order);
    put(OrreryCtl::Fleet::node_table(objects));
    // The rows' yellow and red, and the reset after them.
    FuzzStdout::check({"\x1b[38;2;255;255;000m", "\x1b[38;2;255;000;000m", "\x1b[0m"});
    return 0;
}
