// Arbitrary bytes into orreryctl's import (ImportFile::read) over a set of SQLite databases that
// the plug-ins made: no crash, and an import that fails changes no row (compared through their
// export). Run with -close_fd_mask=1: the import announces its sections on standard output.

#include "import_fuzz_set.h"

#include <VLogger.h>

#include <cstdint>
#include <cstdlib>

namespace {

class NullSink : public VLogger::Sink
{
public:
    NullSink() : VLogger::Sink("fuzz-null") {}
    void write(int, std::string_view) override {}
    void flush() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DbCtlTest::ImportFuzzSet* set = [] {
        VLogger::addSink(std::make_unique<NullSink>(), VLogger::Error);
        return new DbCtlTest::ImportFuzzSet;
    }();
    if (!set->import(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))))
        std::abort();
    return 0;
}
