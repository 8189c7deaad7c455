// Arbitrary message streams into the event loops of both watch commands: the input is framed as
// the tool's connection frames it (messages ended by an empty line), each message parsed as the
// loop parses it and handed to the fleet and to the monitoring client, whose watch commands paint
// or print every accepted notification. A loop that would end (a message that is no JSON object,
// or a VException) takes nothing more. No crash, no raw control byte in what the watches write
// (their standard output is a file of its own), and the monitoring watch remembers at most 100
// issues. Run with the dictionary beside it.

#include "fuzz_stdout.h"
#include "fleet/vctl_mod_fleet_rpc.h"
#include "fleet/vctl_mod_fleet_watch.h"
#include "fleet/module_fleet.h"
#include "monitoring/module_monitoring.h"
#include "monitoring/vctl_mod_mon_rpc.h"
#include "monitoring/vctl_mod_mon_watch.h"
#include "orreryctl_app.h"
#include "orreryctl_framing.h"

#include <VLogger.h>
#include <vexception.h>

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Setup {
    char program[10] = "orreryctl";
    char* argv[2] = {program, nullptr};
    OrreryCtl::App app{1, argv};
    OrreryCtl::ModuleFleet* fleet_module = new OrreryCtl::ModuleFleet(&app);
    OrreryCtl::ModuleMonitoring* mon_module = new OrreryCtl::ModuleMonitoring(&app);

    Setup()
    {
        VLogger::setMaxVerbosity(VLogger::Error, std::string());
        app.add_module(fleet_module);
        app.add_module(mon_module);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (!FuzzStdout::reset())
        return 0;
    auto* fleet = qobject_cast<OrreryCtl::Fleet::Rpc*>(setup.fleet_module->interface(QStringLiteral("fleet")));
    auto* mon = qobject_cast<OrreryCtl::Mon::Rpc*>(setup.mon_module->interface(QStringLiteral("monitoring")));
    // Fresh commands for every input, as every run of the tool has.
    OrreryCtl::Fleet::Watch fleet_watch(setup.fleet_module);
    OrreryCtl::Mon::Watch mon_watch(setup.mon_module);
    QObject::connect(fleet, &OrreryCtl::Fleet::Rpc::node_state, &fleet_watch, &OrreryCtl::Fleet::Watch::on_node_state);
    QObject::connect(fleet, &OrreryCtl::Fleet::Rpc::node_status, &fleet_watch, &OrreryCtl::Fleet::Watch::on_node_status);
    QObject::connect(mon, &OrreryCtl::Mon::Rpc::issue, &mon_watch, &OrreryCtl::Mon::Watch::issue);

    OrreryCtl::MessageBuffer buffer;
    buffer.set_json_rpc(true);
    if (!buffer.append(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))))
        return 0;
    bool fleet_on = true;
    bool mon_on = true;
    for (QByteArray message = buffer.take_message(); !message.isNull() && (fleet_on || mon_on); message = buffer.take_message()) {
        const QJsonDocument document = QJsonDocument::fromJson(message);
        if (!document.isObject())
            break;
        if (fleet_on) {
            try {
                fleet->handle_event(document.object());
            } catch (const VException&) {
                fleet_on = false;
            }
        }
        if (mon_on) {
            try {
                mon->handle_event(document.object());
            } catch (const VException&) {
                mon_on = false;
            }
        }
        if (mon_watch.remembered() > OrreryCtl::Mon::Watch::MAX_REMEMBERED)
            std::abort();
    }
    FuzzStdout::check();
    return 0;
}
