/*
 * Shows the connected nodes as an aligned text table. List::run() fetches them from the daemon,
 * turns them into objects and prints what node_table() returns. That function goes over the data
 * twice, first to collect the cell texts and column widths, then to write the padded lines,
 * because no line can be padded before the widest cell is known. COLUMNS governs the headers, the
 * members read and the size of each row.
 */
#include "vctl_mod_fleet_list.h"

#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_fleet_rpc.h"

#include <vexception.h>

#include <array>

namespace OrreryCtl::Fleet {

namespace {

struct Column {
    QLatin1String header;
    QLatin1String member;
};

// The order here is the order on screen. The NODE-ID column reads the member "name", while NAME
// reads "node_name"; the two are easily swapped.
constexpr std::array<Column, 8> COLUMNS{{{QLatin1String("NODE-ID"), QLatin1String("name")},
                                         {QLatin1String("NAME"), QLatin1String("node_name")},
                                         {QLatin1String("STATUS"), QLatin1String("status")},
                                         {QLatin1String("PHP"), QLatin1String("php_version")},
                                         {QLatin1String("SAPI"), QLatin1String("sapi")},
                                         {QLatin1String("ORRERY"), QLatin1String("orrery_version")},
                                         {QLatin1String("HOST"), QLatin1String("host_name")},
                                         {QLatin1String("OS"), QLatin1String("os")}}};

using Row = std::array<QString, COLUMNS.size()>;

void append_row(QString& table, const Row& row, const std::array<qsizetype, COLUMNS.size()>& widths)
{
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0)
            table += QLatin1String("  ");
        table += row[i];
        // Each width has to be at least the size of its cell, which node_table() ensures by
        // including the header and all rows. With the width 6, "a" gets five blanks.
        table += QString(widths[i] - row[i].size(), QLatin1Char(' '));
    }
    table += QLatin1Char('\n');
}

} // namespace

QString node_table(const QList<QJsonObject>& nodes)
{
    Row header;
    std::array<qsizetype, COLUMNS.size()> widths{};
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        header[i] = COLUMNS[i].header;
        widths[i] = header[i].size();
    }
    QList<Row> rows;
    rows.reserve(nodes.size());
    for (const QJsonObject& node : nodes) {
        Row& row = rows.emplace_back();
        for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
            // Measured after printable(), because that is the text padded later. A missing member
            // or one that is not a string gives an empty cell.
            row[i] = printable(node.value(COLUMNS[i].member).toString());
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    QString table;
    append_row(table, header, widths);
    for (const Row& row : rows)
        append_row(table, row, widths);
    return table;
}

List::List(Module* module) : Command(module, QStringLiteral("list"), QStringLiteral("List connected PHP nodes")) {}

void List::print_help()
{
    print_help_text("\nList every PHP node connected to the Orrery daemon.\n"
                    "\nUSAGE:\n  {0} {1} {2}\n"
                    "\nPrints a compact aligned table with one row per node:\n"
                    "\n  <node_id>  <node_name>  <status>  <php_version>  <sapi>  <orrery_version>  <host_name>  <os>\n"
                    "\nThe <node_name> column is empty for nodes where neither ORRERY_NODE_NAME nor the\n"
                    "orrery.node_name PHP INI directive is set.\n"
                    "\nThe Orrery daemon must be running for this command to work.\n");
}

Result List::run()
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    QJsonArray nodes;
    try {
        nodes = rpc->get_nodes();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    QList<QJsonObject> objects;
    objects.reserve(nodes.size());
    // An element that is not an object becomes an empty one and shows as a blank row; an empty
    // array leaves just the header line.
    for (const QJsonValue& node : nodes)
        objects.append(node.toObject());
    print_out("{}", node_table(objects));
    return CONTINUE;
}

} // namespace OrreryCtl::Fleet
