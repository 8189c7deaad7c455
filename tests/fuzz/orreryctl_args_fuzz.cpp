// orreryctl's command line and framing. The first byte picks the case:
//  odd: the rest, cut at NUL bytes, is an argument list run through pre-splitting, the global
//       options and the dispatch over the test tree and the help module; only the four results
//       may come back;
//  even: the rest is a run of chunks (a length byte, a mode byte, the bytes) appended to the
//       receive buffer; every message taken is trimmed, keeps no terminator and equals what a
//       plain search from the buffer's start finds.
// Run with -close_fd_mask=1: the help texts go to standard output.

#include "fuzz_argv.h"
#include "help/module_help.h"
#include "orreryctl_app.h"
#include "orreryctl_framing.h"
#include "test_tree.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void fuzz_arguments(const uint8_t* data, size_t size)
{
    fuzzinput::Argv argv({"orreryctl"}, data, size, 64);
    OrreryCtl::App app(argv.argc(), argv.argv());
    QStringList journal;
    OrreryCtlTest::add_test_modules(app, &journal);
    app.add_module(new OrreryCtl::ModuleHelp(&app));
    const OrreryCtl::Result r = app.run();
    if (r != 0 && r != 1 && r != 256 && r != 257)
        std::abort();
}

// The reference: the first message end searched from the start every time.
qsizetype plain_end(const QByteArray& bytes, bool json_rpc)
{
    const qsizetype i = bytes.indexOf(json_rpc ? "\n\n" : "\n");
    return i < 0 ? -1 : (json_rpc ? i + 1 : i);
}

void fuzz_framing(const uint8_t* data, size_t size)
{
    OrreryCtl::MessageBuffer buffer;
    QByteArray shadow;
    bool json_rpc = false;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 2);
        if (data[pos + 1] & 1) {
            json_rpc = true;
            buffer.set_json_rpc(true);
        }
        const QByteArray chunk(reinterpret_cast<const char*>(data + pos + 2), qsizetype(length));
        pos += 2 + length;
        if (!buffer.append(chunk)) {
            shadow.clear();
            continue;
        }
        shadow.append(chunk);
        for (;;) {
            const qsizetype end = plain_end(shadow, json_rpc);
            if (buffer.find_message_end() != end)
                std::abort();
            const QByteArray message = buffer.take_message();
            if (end < 0) {
                if (!message.isNull())
                    std::abort();
                break;
            }
            if (message != shadow.left(end).trimmed() || message != message.trimmed() ||
                message.contains(json_rpc ? "\n\n" : "\n"))
                std::abort();
            shadow.remove(0, end + 1);
        }
        if (buffer.size() != shadow.size())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzz_arguments(data + 1, size - 1);
    else
        fuzz_framing(data + 1, size - 1);
    return 0;
}
