/*
 * Keeps a map of nodes by name and paints it as a table whenever it changes. The run fills the map
 * from a full list, subscribes, paints once and then blocks in the client's event loop. The two
 * slots are called from inside that loop, change the map and paint again, so the map needs no
 * lock.
 */
#include "vctl_mod_fleet_watch.h"

#include "orreryctl_console.h"
#include "orreryctl_output.h"
#include "vctl_mod_fleet_list.h"
#include "vctl_mod_fleet_rpc.h"

#include <vexception.h>

namespace OrreryCtl::Fleet {

namespace {

const QLatin1String NAME("name");
const QLatin1String STATUS("status");

// Cursor to the top-left corner, then the whole screen erased.
constexpr char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";

} // namespace

Watch::Watch(Module* module) : Command(module, QStringLiteral("watch"), QStringLiteral("Watch connected PHP nodes live")) {}

void Watch::print_help()
{
    print_help_text("\nWatch the list of connected PHP nodes and update it live.\n"
                    "\nUSAGE:\n  {0} {1} {2}\n"
                    "\nPrints the same table as `{0} {1} list` and keeps it up to date until\n"
                    "interrupted with Ctrl-C.\n"
                    "\nWhen stdout is a terminal the table is repainted in place using ANSI cursor\n"
                    "controls. When stdout is not a terminal the full table is printed on every\n"
                    "update, separated by a blank line.\n"
                    "\nThe Orrery daemon must be running for this command to work.\n");
}

Result Watch::run()
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    // The unique type keeps a second run from connecting the slot twice, which would paint each
    // change twice; the direct type runs the slot within the emit.
    connect(rpc, &Rpc::node_state, this, &Watch::on_node_state, Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    connect(rpc, &Rpc::node_status, this, &Watch::on_node_status, Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    try {
        // Nodes of an earlier run would otherwise stay, as inserting replaces only equal names.
        nodes.clear();
        for (const QJsonValue& value : rpc->get_nodes()) {
            const QJsonObject node = value.toObject();
            nodes.insert(node.value(NAME).toString(), node);
        }
        rpc->subscribe();
        is_tty = stdout_is_tty();
        render();
        rpc->read_events();
        print_out("\n");
        rpc->unsubscribe();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    return CONTINUE;
}

void Watch::on_node_state(const QJsonObject& params)
{
    const QString id = params.value(NAME).toString();
    if (id.isEmpty())
        return;
    // The whole stored object is replaced, and an unknown name adds a row.
    nodes.insert(id, params);
    render();
}

void Watch::on_node_status(const QJsonObject& params)
{
    const QString id = params.value(NAME).toString();
    if (id.isEmpty())
        return;
    const QString status = params.value(STATUS).toString();
    if (status == QLatin1String("expired")) {
        nodes.remove(id);
        render();
        return;
    }
    // A status for an unlisted name is dropped without a paint.
    const auto node = nodes.find(id);
    if (node == nodes.end())
        return;
    node->insert(STATUS, status);
    render();
}

void Watch::render()
{
    // Off a terminal the first table has no lead and later ones get one newline; first_paint stays
    // false afterwards, even for another run.
    const char* lead = is_tty ? CLEAR_SCREEN : first_paint ? "" : "\n";
    first_paint = false;
    print_out("{}{}", lead, node_table(nodes.values()));
    std::fflush(stdout);
}

} // namespace OrreryCtl::Fleet
