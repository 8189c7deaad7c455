/*
 * Prints what the daemon knows about a single node. Print::execute() reads the flags and the node
 * ID, fetches the node as a JSON object and hands it with the flags to node_details(), which
 * builds the whole text before anything is printed. The plain values come first, then the times,
 * then the extensions and INI settings, both of which go through sorted_entries(). Members that
 * are absent leave out their line or section, so nodes with fewer details still print.
 */
#include "vctl_mod_fleet_print.h"

#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_fleet_rpc.h"

#include <vexception.h>

#include <algorithm>

namespace OrreryCtl::Fleet {

namespace {

// For members expected to be strings: an absent member or one of another type, such as a number,
// gives an empty text.
QString text_of(const QJsonObject& object, QLatin1String member)
{
    return printable(object.value(member).toString());
}

// A value line; nothing for an absent or null value. Arrays and objects show no text.
void value_field(QString& out, const char* label, const QJsonValue& value)
{
    if (value.isUndefined() || value.isNull())
        return;
    const QString text = value.isArray() || value.isObject() ? QString() : json_text(value);
    // The label is padded to 24 characters so that the values line up: "Node ID:" has 8 and gets
    // 16 blanks.
    out += QString::fromStdString(fmt::format("  {:<24}{}\n", label, text));
}

// A time line for a time after the epoch.
void time_field(QString& out, const char* label, const QJsonObject& node, QLatin1String member, bool utc)
{
    if (!node.contains(member))
        return;
    const qint64 seconds = json_to_int64(node.value(member));
    if (seconds > 0)
        out += QString::fromStdString(fmt::format("  {:<24}{}\n", label, format_epoch_seconds(seconds, utc)));
}

} // namespace

Print::Print(Module* module) : Command(module, QStringLiteral("print"), QStringLiteral("Print full details for one PHP node"))
{
}

void Print::print_help()
{
    print_help_text("\nPrint full details for a single PHP node.\n"
                    "\nUSAGE:\n  {0} {1} {2} [-u,--utc] [-n,--native-sort-order] <node_id>\n"
                    "\nThe <node_id> is the value of the <node_id> column shown by '{0} {1} list'. It has\n"
                    "the form <node_name>/php-<X.Y>/<sapi> and can be copied from the list output.\n"
                    "\nOPTIONS:\n"
                    "\n  --utc\n    Print timestamps in UTC instead of the local timezone.\n"
                    "\n  --native-sort-order\n"
                    "    Print extensions and INI settings in the daemon's native (collected) order\n"
                    "    instead of the default case-insensitive alphabetical order.\n"
                    "\nThe Orrery daemon must be running for this command to work.\n");
}

Result Print::execute(QStringList& args)
{
    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    utc = false;
    native_sort_order = false;
    // "--" ends the options and is consumed, so a node ID beginning with a dash can follow it. A
    // lone "-" is taken as an option and refused.
    while (!args.isEmpty() && args.constFirst().startsWith(QLatin1Char('-'))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--"))
            break;
        if (option == QLatin1String("-u") || option == QLatin1String("--utc")) {
            utc = true;
        } else if (option == QLatin1String("-n") || option == QLatin1String("--native-sort-order")) {
            native_sort_order = true;
        } else {
            print_err("\nInvalid option '{}' for the command '{}'\n", option, name());
            return STOP_FAILURE;
        }
    }
    if (args.isEmpty()) {
        print_err("\nMissing <node-id> argument for '{}'\n", name());
        return STOP_FAILURE;
    }
    const QString node_id = args.takeFirst();
    // One node ID and nothing else: the line is refused before the daemon is asked.
    if (!args.isEmpty()) {
        print_err("\nUnexpected extra argument(s) for '{}'\n", name());
        return STOP_FAILURE;
    }

    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    QJsonObject node;
    try {
        node = rpc->get_node(node_id);
    } catch (const VException& e) {
        print_err("{}\n", e.what());
        return STOP_FAILURE;
    }
    // An empty object is taken as the answer for an unknown node, apart from a failed call, which
    // throws.
    if (node.isEmpty()) {
        print_err("Node '{}' not found\n", printable(node_id));
        return STOP_FAILURE;
    }
    print_out("{}", node_details(node, utc, native_sort_order));
    return CONTINUE;
}

QString Print::node_details(const QJsonObject& node, bool utc, bool native_sort_order)
{
    QString out;
    // The lines are printed in the order of this table, whatever the order in the JSON object.
    static const std::pair<const char*, QLatin1String> values[] = {
        {"Node ID:", QLatin1String("name")},
        {"Status:", QLatin1String("status")},
        {"PHP version:", QLatin1String("php_version")},
        {"SAPI:", QLatin1String("sapi")},
        {"Orrery version:", QLatin1String("orrery_version")},
        {"Node name:", QLatin1String("node_name")},
        {"Host name:", QLatin1String("host_name")},
        {"OS:", QLatin1String("os")},
        {"Arch:", QLatin1String("arch")},
    };
    for (const auto& [label, member] : values)
        value_field(out, label, node.value(member));
    time_field(out, "Last seen:", node, QLatin1String("last_seen_sec"), utc);
    time_field(out, "Last active:", node, QLatin1String("last_active_sec"), utc);
    // Only the member's presence is tested, so a version of 0 is printed, whereas time_field()
    // leaves out a time of 0.
    if (node.contains(QLatin1String("vornrpc_api_version")))
        out += QString::fromStdString(fmt::format("  {:<24}{}\n", "vorn-rpc API version:",
                                                  json_to_int64(node.value(QLatin1String("vornrpc_api_version")))));

    // toArray() gives an empty array for a missing member or another type, so the heading is left
    // out together with the entries.
    const QJsonArray extensions = node.value(QLatin1String("extensions")).toArray();
    if (!extensions.isEmpty()) {
        out += QLatin1String("\nEXTENSIONS:\n");
        // All four texts go into one arg() call, which replaces the places in a single pass. With
        // chained calls, a "%2" inside a name would be taken for a place to fill.
        for (const QJsonObject& e : sorted_entries(extensions, native_sort_order))
            out += QStringLiteral("  %1 %2 (%3, %4)\n")
                       .arg(text_of(e, QLatin1String("name")), text_of(e, QLatin1String("version")),
                            text_of(e, QLatin1String("type")), text_of(e, QLatin1String("kind")));
    }
    const QJsonArray settings = node.value(QLatin1String("ini_settings")).toArray();
    if (!settings.isEmpty()) {
        out += QLatin1String("\nINI SETTINGS:\n");
        for (const QJsonObject& s : sorted_entries(settings, native_sort_order)) {
            // Tests for the member, not its content: a setting with an empty value prints as "name
            // = ", and one without the member prints as the bare name.
            if (s.contains(QLatin1String("value")))
                out += QStringLiteral("  %1 = %2\n").arg(text_of(s, QLatin1String("name")), text_of(s, QLatin1String("value")));
            else
                out += QStringLiteral("  %1\n").arg(text_of(s, QLatin1String("name")));
        }
    }
    return out;
}

QList<QJsonObject> Print::sorted_entries(const QJsonArray& array, bool native_sort_order)
{
    QList<QJsonObject> entries;
    entries.reserve(array.size());
    // An element that is not an object becomes an empty entry; its empty name puts it first in the
    // alphabetical order.
    for (const QJsonValue& value : array)
        entries.append(value.toObject());
    // The stable sort keeps the daemon's order among names that differ only in case: Zend, apcu,
    // APCu becomes apcu, APCu, Zend.
    if (!native_sort_order)
        std::stable_sort(entries.begin(), entries.end(), &Print::name_less);
    return entries;
}

bool Print::name_less(const QJsonObject& a, const QJsonObject& b)
{
    // Strictly less, as the sort requires: equal names must give false both ways round. The
    // function has to stay static, since it is passed to the sort as a plain function pointer.
    return QString::compare(a.value(QLatin1String("name")).toString(), b.value(QLatin1String("name")).toString(),
                            Qt::CaseInsensitive) < 0;
}

} // namespace OrreryCtl::Fleet
