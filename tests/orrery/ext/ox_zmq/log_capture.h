#pragma once
// Collects the log lines written while it lives, for tests that check what was logged.

#include <QMutex>
#include <QStringList>

#include <VLogger.h>
#include <memory>

namespace OxZmqTest {

class LogCapture {
public:
    explicit LogCapture(int level = VLogger::Debug)
    {
        auto sink = std::make_unique<Sink>(this);
        VLogger::addSink(std::move(sink), level);
    }
    ~LogCapture() { VLogger::removeSink("ox-zmq-test-capture"); }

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

private:
    class Sink : public VLogger::Sink {
    public:
        explicit Sink(LogCapture* owner) : VLogger::Sink("ox-zmq-test-capture"), m_owner(owner) {}
        void write(int, std::string_view line) override
        {
            QMutexLocker locker(&m_owner->m_mutex);
            m_owner->m_lines << QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
        }
        void flush() override {}

    private:
        LogCapture* m_owner;
    };

    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace OxZmqTest
