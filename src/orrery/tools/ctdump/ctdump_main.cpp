// ctdump: prints one code-trace dump file as text, checkpoints, JSON or hexadecimal.

#include "ctdump_options.h"
#include "ctdump_run.h"

#include <VLogger.h>

#include <memory>

int main(int argc, char** argv)
{
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stdout, stderr, stderr, VLogger::StdOutSink::Mode::Direct), VLogger::Warning);
    CT::Options options;
    int status = options.exitStatus;
    if (options.parse(argc, argv))
        status = CT::run(options);
    else
        status = options.exitStatus;
    VLogger::destroyInstance();
    return status;
}
