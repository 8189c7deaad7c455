// Random bytes into the JSON-RPC entry of the local socket: the line framing cuts them into
// messages (read in pieces), and each one goes to the session manager as a system session's request, with warnings
// on (every broken message is masked and escaped for its log line). Then the masking alone on the
// whole text: whatever the input, its log line stays short.

#include <ox_sess_args.h>
#include <ox_sess_audit.h>
#include <ox_sess_manager.h>
#include <ox_sock_framing.h>

#include <iapplication.h>

#include <QBuffer>
#include <QCoreApplication>

#include <VLogger.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

class NullSink : public VLogger::Sink
{
public:
    NullSink() : Sink("fuzz_null") {}
    void write(int /*level*/, std::string_view line) override { written += line.size(); }
    void flush() override {}
    size_t written = 0;
};

class App : public VornPHPX::IApplication
{
    Q_OBJECT
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return ORRERY_PLUGIN_API_VERSION; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        registry[name] = object;
        return true;
    }
    void unregisterInterface(const std::string& name, QObject*) override { registry.erase(name); }
    QObject* getInterface(const std::string& name) override
    {
        const auto it = registry.find(name);
        return it == registry.end() ? nullptr : it->second;
    }
    std::map<std::string, QObject*> registry;
};

struct Fixture {
    Fixture()
    {
        static int argc = 1;
        static char name[] = "rpc_entry_fuzz";
        static char* argv[] = {name, nullptr};
        core = std::make_unique<QCoreApplication>(argc, argv);
        VLogger::addSink(std::make_unique<NullSink>(), VLogger::Warning);
        manager = std::make_unique<Session::Manager>(args);
        if (!manager->init(&app))
            std::abort();
    }

    std::unique_ptr<QCoreApplication> core;
    App app;
    Session::Args args;
    std::unique_ptr<Session::Manager> manager;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    // A fresh local-socket client per input: a request may log its session out.
    QBuffer client;
    auto* user = new VornPHPX::Auth::UserData;
    user->kind = VornPHPX::Auth::UserData::System;
    user->name = QStringLiteral("fuzz");
    if (fixture.manager
            ->createSystemSession(VornPHPX::Auth::User(user), &client,
                                  [](QObject&, const QByteArray& text, VornPHPX::ISession::Delivery) { return !text.isNull(); })
            .isNull())
        std::abort();

    // The first byte sizes the reads, which arrive as the socket hands them over: each a buffer of
    // its own that is gone once appended.
    const qsizetype piece = size > 0 ? 1 + data[0] % 64 : 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    Socket::LineReader reader;
    bool open = true;
    for (qsizetype at = 0; open && at < bytes.size(); at += piece) {
        if (!reader.append(bytes.mid(at, piece)))
            break;
        for (;;) {
            qsizetype budget = reader.pending();
            const Socket::LineReader::Step step = reader.frame(budget);
            if (step == Socket::LineReader::Step::More)
                break;
            if (step == Socket::LineReader::Step::Overflow) {
                open = false;
                break;
            }
            if (step == Socket::LineReader::Step::Complete) {
                const Socket::LineReader::Message message = reader.take_message();
                fixture.manager->handleWalkedMessage(&client, message.utf8, message.cost, true);
            }
        }
    }
    fixture.manager->removeClient(&client);
    QCoreApplication::processEvents();

    // A log line of a few hundred bytes at most, escaping included.
    if (Session::loggable_message(bytes).toUtf8().size() > 4 * 256 + 64)
        std::abort();
    return 0;
}

#include "rpc_entry_fuzz.moc"
