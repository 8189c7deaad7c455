// orreryctl: the control tool of the Orrery daemon.

#include "orreryctl_app.h"
#include "orreryctl_modules.h"
#include "orreryctl_output.h"

#include <VLogger.h>
#include <vdbmanager.h>

#include <QCoreApplication>

#include <memory>
#include <system_error>

int main(int argc, char** argv)
{
    // Every log line goes to standard error: standard output may carry data, such as an export
    // piped into a compressor, that -D must not corrupt.
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stderr, stderr, stderr), VLogger::Warning);
    int outcome = 0;
    {
        const QCoreApplication qapp(argc, argv);
        // fmt throws when standard output refuses a write: the command ends there, with a line
        // that says why, rather than an abort.
        try {
            OrreryCtl::App app(argc, argv);
            OrreryCtl::add_modules(app);
            outcome = app.run() & 0xFF;
        } catch (const std::system_error& e) {
            OrreryCtl::report_output_failure(e.code().value());
            outcome = 0;
        }
        if (outcome == 1 && VDb::Manager::instance())
            VDb::Manager::done();
    }
    if (!OrreryCtl::finish_output())
        outcome = 0;
    VLogger::destroyInstance();
    return outcome == 1 ? 0 : 1;
}
