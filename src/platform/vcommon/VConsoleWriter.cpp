/*
 * Keeps threads that log from waiting on a slow console: write() copies a line into a shared
 * queue, and a detached thread takes the queue in batches and writes it to the descriptors. One
 * State behind a single mutex holds the queue, the byte budget and the drop counters; the lock is
 * released around the writes themselves. drain() sleeps on a condition that the writer signals
 * once the queue is empty and no batch is in its hands.
 */
#include "VConsoleWriter.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>

struct VConsoleWriter::State {
    struct Line {
        FILE* stream;
        std::string text;
    };

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<Line> queue;
    // Covers the queued lines and the batch being written: a line gives its bytes back only once
    // its whole batch is done.
    std::size_t bytes = 0;
    // True from the taking of a batch until its lines and a possible note are out, since an empty
    // queue alone does not mean that everything is written.
    bool busy = false;
    FILE* noteStream = nullptr;
    // Drops not yet told on the console; the writer resets this count, while `dropped` keeps
    // growing.
    std::uint64_t untold = 0;
    std::uint64_t dropped = 0;
    NoteFormat format = nullptr;

    // Straight to the descriptor: a thread blocked here holds no stdio lock that exit() would wait for.
    static void put(FILE* stream, std::string_view text)
    {
        const int fd = fileno(stream);
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            // Gives up the rest of this text, so that the writer goes on with the next line.
            if (n <= 0)
                return;
            text.remove_prefix(std::size_t(n));
        }
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return !queue.empty(); });
            std::deque<Line> lines;
            lines.swap(queue);
            busy = true;
            lock.unlock();
            std::size_t written = 0;
            for (const Line& line : lines) {
                put(line.stream, line.text);
                written += line.text.size();
            }
            lock.lock();
            // Lines that put() gave up on count in full too, or the budget would shrink for good.
            bytes -= written;
            if (untold > 0 && noteStream) {
                const std::uint64_t count = std::exchange(untold, 0);
                const std::string text = std::to_string(count) +
                                         " log lines were dropped from the console, which did not take them in time "
                                         "(the log file keeps them)";
                // The formatter runs with the mutex held, so it must not log through this writer:
                // write() would lock the same mutex again.
                const std::string note = format ? format(text) : text + "\n";
                lock.unlock();
                put(noteStream, note);
                lock.lock();
            }
            busy = false;
            // Lines may have come in while the lock was free; then the loop takes them first and
            // drain() keeps waiting.
            if (queue.empty())
                idle.notify_all();
        }
    }
};

namespace {

VConsoleWriter::State* g_state = nullptr;

void startWriter(VConsoleWriter::State* state)
{
    std::thread([state] {
        // A console whose reader went away is an error of the write, not the end of the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        state->run();
    }).detach();
}

} // namespace

VConsoleWriter& VConsoleWriter::instance()
{
    // Never destroyed: lines may be logged until the very end of the process.
    static VConsoleWriter* writer = [] {
        auto* w = new VConsoleWriter();
        w->m_state = g_state = new State();
        startWriter(g_state);
        // A forked child (a daemon's start) has no writer thread: it gets one of its own, and leaves
        // the lines queued before the fork to the parent, which writes them.
        pthread_atfork([] { g_state->mutex.lock(); }, [] { g_state->mutex.unlock(); },
                       [] {
                           // The mutex was locked before the fork, so the copied state is
                           // consistent and the child's only thread holds the lock. The conditions
                           // are built anew because the copies may still count the parent's writer
                           // as a waiter.
                           State& st = *g_state;
                           new (&st.work) std::condition_variable();
                           new (&st.idle) std::condition_variable();
                           st.queue.clear();
                           st.bytes = 0;
                           st.busy = false;
                           st.untold = 0;
                           st.mutex.unlock();
                           startWriter(g_state);
                       });
        return w;
    }();
    return *writer;
}

void VConsoleWriter::setNoteFormat(NoteFormat format)
{
    std::lock_guard lock(m_state->mutex);
    m_state->format = format;
}

void VConsoleWriter::write(FILE* stream, FILE* noteStream, std::string_view line)
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    // With 1048500 bytes outstanding, a line of 76 bytes just fits the bound of 1048576 and one of
    // 77 is dropped.
    if (s.bytes + line.size() > QUEUE_BYTES) {
        ++s.untold;
        ++s.dropped;
        s.noteStream = noteStream;
        return;
    }
    s.queue.push_back({stream, std::string(line)});
    s.bytes += line.size();
    s.work.notify_one();
}

bool VConsoleWriter::drain(int timeoutMs)
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&s] { return s.queue.empty() && !s.busy; });
}

std::uint64_t VConsoleWriter::dropped() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dropped;
}
