#pragma once
// Password checks off the main thread: deriving a stored text's key costs hundreds of
// milliseconds, so a small pool of threads of its own does it while the main thread serves
// everyone else. Each answer comes back on the main thread; none comes after the checker is gone.

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

#include <functional>

namespace Session {

class PasswordChecker
{
public:
    // Whether the candidate matches the stored text (VCrypto::verify_password's arguments).
    using Verify = std::function<bool(const QByteArray& stored, const QByteArray& candidate)>;
    using Done = std::function<void(bool verified)>;

    // One thread, or two where the machine has cores to spare beside the main thread.
    static int default_threads();
    static bool verify_password(const QByteArray& stored, const QByteArray& candidate);

    explicit PasswordChecker(int threads = default_threads(), Verify verify = &PasswordChecker::verify_password);
    // Checks that have not started are dropped and the running ones waited for; neither answers.
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    // Called on the main thread; `done` runs there later, from the event loop.
    void check(const QByteArray& stored, const QByteArray& candidate, Done done);
    int threads() const { return m_pool.maxThreadCount(); }
    // For tests: waits for the checks given so far and runs their answers now, without the event loop.
    void deliver();

private:
    Verify m_verify;
    QThreadPool m_pool;
    // Lives on the main thread; the answers are queued to it and go with it.
    QObject m_answers;
};

} // namespace Session
