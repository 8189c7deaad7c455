// orreryctl: the control tool of the Orrery daemon.

#include "orreryctl_app.h"
#include "orreryctl_modules.h"
#include "orreryctl_output.h"

#include <VLogger.h>
#include <vdbmanager.h>

#include <QCoreApplication>

#include <memory>
#include <system_error>

#include <csignal>

int main(int argc, char** argv)
{
    // A write to a pipe or FIFO whose reader has gone fails with EPIPE, which the tool handles,
    // rather than ending it by a signal that an export to a FIFO could not report.
    std::signal(SIGPIPE, SIG_IGN);
    // Every log line goes to standard error: standard output may carry data, such as an export
    // piped into a compressor, that -D must not corrupt.
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stderr, stderr, stderr, VLogger::StdOutSink::Mode::Direct), VLogger::Warning);
    int outcome = 0;
    {
        const QCoreApplication qapp(argc, argv);
        // fmt throws when standard output refuses a write: the command ends there, with a line
        // that says why, rather than an abort; quietly when the reader closed the pipe.
        try {
            OrreryCtl::App app(argc, argv);
            OrreryCtl::add_modules(app);
            outcome = app.run() & 0xFF;
        } catch (const std::system_error& e) {
            outcome = OrreryCtl::output_reader_gone(e.code().value()) ? 1 : 0;
            OrreryCtl::report_output_failure(e.code().value());
        }
        if (outcome == 1 && VDb::Manager::instance())
            VDb::Manager::done();
    }
    if (!OrreryCtl::finish_output())
        outcome = 0;
    VLogger::destroyInstance();
    return outcome == 1 ? 0 : 1;
}
