/*
 * Turns log calls into lines stamped in UTC and gives each line to the sinks whose level admits
 * it. The test before formatting reads the atomic maxLevel without a lock, so a change to the
 * sinks or their levels must also update maxLevel; the sink list itself is guarded by m_mutex.
 * println() builds the line before it takes that mutex and holds it while the sinks write, which
 * keeps the lines in one order for all sinks. A queued console sink passes its lines on to
 * VConsoleWriter, while a file sink writes them itself.
 */
#include "VLogger.h"

#include "VConsoleWriter.h"
#include "VUtils.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

VLogger* g_instance = nullptr;
std::once_flag g_once;

// Names are five characters wide so that the columns line up; a level outside the table, such as
// Always (-1), shows as stars.
const char* levelName(int level)
{
    switch (level) {
    case VLogger::Error: return "ERROR";
    case VLogger::Warning: return "WARN ";
    case VLogger::Notice: return "NOTE ";
    case VLogger::Info: return "INFO ";
    case VLogger::Debug: return "DEBUG";
    case VLogger::Trace: return "TRACE";
    default: return "*****";
    }
}

std::string formatLine(int level, const char* file, int line, std::string_view text)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Whole seconds go through strftime and the rest is printed as six digits: 1.5 s after the
    // epoch gives "1970-01-01 00:00:01.500000".
    const auto secs = time_point_cast<seconds>(now);
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{}.{:06d} {} [{}] {}:{}: {}\n", stamp, micros, levelName(level), VUtils::get_tid(),
                       VUtils::basename(file ? file : "?"), line, text);
}

// The console's writer thread calls this with its own mutex held, so it only formats text and
// leaves the logger and its sinks alone.
std::string consoleNote(std::string_view text)
{
    return formatLine(VLogger::Warning, __FILE__, __LINE__, text);
}

// How long the end of the process waits for the console to take the last lines.
constexpr int k_console_drain_ms = 2000;

} // namespace

VLogger::StdOutSink::StdOutSink(FILE* out, FILE* err, FILE* debug, Mode mode)
    : Sink(std::string()), m_out(out), m_err(err), m_debug(debug), m_mode(mode)
{
}

void VLogger::StdOutSink::write(int level, std::string_view line)
{
    // Always (-1) is neither an error nor a debug level, so it goes to m_out along with Notice and
    // Info.
    FILE* f = (level == Error || level == Warning) ? m_err : (level >= Debug ? m_debug : m_out);
    if (m_mode == Mode::Direct) {
        fwrite(line.data(), 1, line.size(), f);
        fflush(f);
        return;
    }
    // Handed to the console's writer: a console that does not drain never holds up the thread that logs.
    VConsoleWriter::instance().write(f, m_err, line);
}

void VLogger::StdOutSink::flush()
{
    // Waits 2000 ms at most, so lines may still be queued on return.
    VConsoleWriter::instance().drain(k_console_drain_ms);
    fflush(m_out);
    fflush(m_err);
    fflush(m_debug);
}

// Appends to what the file holds, and "e" closes the descriptor on exec. When fopen fails m_file
// stays null, and write() and flush() do nothing.
VLogger::FileSink::FileSink(const std::string& path) : Sink("file"), m_file(fopen(path.c_str(), "ae")) {}

VLogger::FileSink::~FileSink()
{
    if (m_file)
        fclose(m_file);
}

void VLogger::FileSink::write(int, std::string_view line)
{
    if (!m_file)
        return;
    fwrite(line.data(), 1, line.size(), m_file);
    // Hands each line to the kernel at once, so that it outlives a crash of the process.
    fflush(m_file);
}

void VLogger::FileSink::flush()
{
    if (m_file)
        fflush(m_file);
}

VLogger& VLogger::instance()
{
    std::call_once(g_once, [] {
        g_instance = new VLogger();
        VConsoleWriter::instance().setNoteFormat(consoleNote);
        // A process that ends by exit() still shows the last lines that its console can take.
        std::atexit([] { VConsoleWriter::instance().drain(k_console_drain_ms); });
    });
    return *g_instance;
}

// Drops the sinks but keeps the object, so later calls still work and fall back to stderr.
void VLogger::destroyInstance()
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    for (auto& e : self.m_sinks)
        e.sink->flush();
    self.m_sinks.clear();
    self.maxLevel = Notice;
}

// The caller must hold m_mutex. Sinks at Info (3) and Trace (5) give 5; without sinks the result
// is Notice, the same limit as the stderr fallback in println().
void VLogger::recompute()
{
    int level = Error;
    for (const auto& e : m_sinks)
        level = std::max(level, e.level);
    maxLevel = m_sinks.empty() ? Notice : level;
}

void VLogger::addSink(std::unique_ptr<Sink> sink, int level)
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    // Names stay unique: a new sink replaces its namesake.
    std::erase_if(self.m_sinks, [&](const Entry& e) { return e.sink->name() == sink->name(); });
    self.m_sinks.push_back({std::move(sink), level});
    self.recompute();
}

void VLogger::removeSink(const std::string& name)
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    // The console's lines still queued may name the sink's streams.
    for (auto& e : self.m_sinks)
        if (e.sink->name() == name)
            e.sink->flush();
    std::erase_if(self.m_sinks, [&](const Entry& e) { return e.sink->name() == name; });
    self.recompute();
}

// Clamps to Error..Trace, so 9 becomes 5 and -1 becomes 0: errors cannot be turned off here. An
// unknown name changes nothing.
void VLogger::setMaxVerbosity(int level, const std::string& sinkName)
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    for (auto& e : self.m_sinks)
        if (e.sink->name() == sinkName)
            e.level = std::clamp(level, int(Error), int(Trace));
    self.recompute();
}

void VLogger::increaseMaxVerbosity(const std::string& sinkName)
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    for (auto& e : self.m_sinks)
        if (e.sink->name() == sinkName)
            e.level = std::min(e.level + 1, int(Trace));
    self.recompute();
}

int VLogger::maxVerbosity(const std::string& sinkName)
{
    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    for (auto& e : self.m_sinks)
        if (e.sink->name() == sinkName)
            return e.level;
    return -1;
}

void VLogger::println(int level, const char* file, int line, std::string_view text)
{
    const std::string out = formatLine(level, file, line, text);

    VLogger& self = instance();
    std::lock_guard lock(self.m_mutex);
    if (self.m_sinks.empty()) {
        // Nothing configured yet: errors and warnings still reach someone.
        if (level <= Notice)
            fwrite(out.data(), 1, out.size(), stderr);
        return;
    }
    // maxLevel only tells that some sink wants the line, so each sink's own level is tested again;
    // negative levels pass them all.
    for (auto& e : self.m_sinks)
        if (level < 0 || level <= e.level)
            e.sink->write(level, out);
}
