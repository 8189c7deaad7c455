#pragma once
// Process-wide logger: sinks with their own verbosity, lines formatted with fmt only when admitted.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

template <> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    auto format(const QString& s, fmt::format_context& ctx) const
    {
        const QByteArray u = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(u.constData(), size_t(u.size())), ctx);
    }
};

template <> struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    auto format(const QByteArray& b, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(std::string_view(b.constData(), size_t(b.size())), ctx);
    }
};

template <> struct fmt::formatter<QVariant> : fmt::formatter<std::string_view> {
    auto format(const QVariant& v, fmt::format_context& ctx) const
    {
        const QByteArray u = v.isNull() ? QByteArrayLiteral("<null>") : v.toString().toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(u.constData(), size_t(u.size())), ctx);
    }
};

class VLogger
{
public:
    enum Level : int { Always = -1, Error = 0, Warning = 1, Notice = 2, Info = 3, Debug = 4, Trace = 5 };

    class Sink
    {
    public:
        explicit Sink(std::string name) : m_name(std::move(name)) {}
        virtual ~Sink() = default;
        const std::string& name() const { return m_name; }
        virtual void write(int level, std::string_view line) = 0;
        virtual void flush() = 0;

    private:
        std::string m_name;
    };

    // Console sink: the first stream takes notices and info, the second errors and warnings,
    // the third debug and trace lines. Its name is empty. Queued, it hands its lines to the
    // console's writer thread and never waits for the console (a daemon); direct, it writes them
    // itself in the order of everything else the program prints (a command-line tool).
    class StdOutSink : public Sink
    {
    public:
        enum class Mode { Queued, Direct };
        StdOutSink(FILE* out, FILE* err, FILE* debug, Mode mode = Mode::Queued);
        void write(int level, std::string_view line) override;
        void flush() override;

    private:
        FILE* m_out;
        FILE* m_err;
        FILE* m_debug;
        Mode m_mode;
    };

    // Appends to a file; named "file".
    class FileSink : public Sink
    {
    public:
        explicit FileSink(const std::string& path);
        ~FileSink() override;
        bool isOpen() const { return m_file != nullptr; }
        void write(int level, std::string_view line) override;
        void flush() override;

    private:
        FILE* m_file;
    };

    // The first member is the most verbose level that any sink admits; it is tested before formatting.
    std::atomic<int> maxLevel{Notice};

    static VLogger& instance();
    static void destroyInstance();

    static bool admits(int level) { return level < 0 || level <= instance().maxLevel.load(std::memory_order_relaxed); }

    static void addSink(std::unique_ptr<Sink> sink, int level);
    static void removeSink(const std::string& name);
    static void setMaxVerbosity(int level, const std::string& sinkName = {});
    static void increaseMaxVerbosity(const std::string& sinkName = {});
    static int maxVerbosity(const std::string& sinkName = {});

    static void println(int level, const char* file, int line, std::string_view text);

    template <typename... Args>
    static void printf(int level, const char* file, int line, std::string_view format, const Args&... args)
    {
        if (!admits(level))
            return;
        std::string text;
        try {
            text = fmt::vformat(format, fmt::make_format_args(args...));
        } catch (const fmt::format_error& e) {
            text = fmt::format("Failed to format message: {}", e.what());
        }
        println(level, file, line, text);
    }

private:
    VLogger() = default;
    void recompute();

    struct Entry {
        std::unique_ptr<Sink> sink;
        int level;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_sinks;
};

#define VLOG(level, ...) VLogger::printf((level), __FILE__, __LINE__, __VA_ARGS__)
