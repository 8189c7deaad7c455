#pragma once
// Collects the log lines written while it lives, for tests that check what was logged. Each capture
// adds a sink of its own, so captures may nest.

#include <QMutex>
#include <QStringList>

#include <VLogger.h>

#include <cstdint>
#include <memory>
#include <string>

namespace OrreryTest {

class LogCapture {
public:
    explicit LogCapture(int level = VLogger::Debug)
        : m_sink_name("test-capture-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))
    {
        VLogger::addSink(std::make_unique<Sink>(this, m_sink_name), level);
    }
    ~LogCapture() { VLogger::removeSink(m_sink_name); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    // How many lines contain the text.
    int count(const QString& text) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    bool contains(const QString& text) const { return count(text) > 0; }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
    }

private:
    class Sink : public VLogger::Sink {
    public:
        Sink(LogCapture* owner, const std::string& name) : VLogger::Sink(name), m_owner(owner) {}
        void write(int, std::string_view line) override
        {
            QMutexLocker locker(&m_owner->m_mutex);
            m_owner->m_lines << QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
        }
        void flush() override {}

    private:
        LogCapture* m_owner;
    };

    std::string m_sink_name;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace OrreryTest
