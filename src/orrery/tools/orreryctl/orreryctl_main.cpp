// orreryctl: the control tool of the Orrery daemon.

#include "orreryctl_app.h"
#include "orreryctl_modules.h"

#include <VLogger.h>
#include <vdbmanager.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // Every log line goes to standard error: standard output may carry data, such as an export
    // piped into a compressor, that -D must not corrupt.
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stderr, stderr, stderr), VLogger::Warning);
    int outcome = 0;
    {
        const QCoreApplication qapp(argc, argv);
        {
            OrreryCtl::App app(argc, argv);
            OrreryCtl::add_modules(app);
            outcome = app.run() & 0xFF;
        }
        if (outcome == 1 && VDb::Manager::instance())
            VDb::Manager::done();
    }
    std::fflush(stdout);
    VLogger::destroyInstance();
    return outcome == 1 ? 0 : 1;
}
