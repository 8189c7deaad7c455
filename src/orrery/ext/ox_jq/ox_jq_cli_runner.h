#pragma once
// Runs CLI jobs: each attempt starts the job's command line, split into an argument vector (no
// shell), as a child process in a process group of its own, with an environment made only of the
// job's variables and the two id variables. Standard output and error are kept together up to the
// output limit plus one byte; the rest is read and dropped, so the child never blocks on a full
// pipe. Stopping signals the whole group: a stopped job leaves no descendants behind.

#include "ox_jq_runner.h"

#include <QByteArray>
#include <QProcess>

namespace JQ {

class CliRunner : public Runner
{
    Q_OBJECT

public:
    explicit CliRunner(const Args* args, QObject* parent = nullptr);
    ~CliRunner() override;

    void validate(const JobDef& job) override;
    void prepare(JobDef& job) override;
    bool start() override;
    void stop() override;

    // The environment text kept with a task: "name=value" lines in name order joined by CRLF.
    static QByteArray environment_text(const QVariantMap& env);

private:
    // Made on the first attempt: a runner that only checks jobs holds no process.
    QProcess* process();
    void on_error(QProcess::ProcessError error);
    void on_finished(int exit_code, QProcess::ExitStatus exit_status);
    void on_ready_read();
    // Reads what the process has written: kept up to the limit plus one byte, the rest dropped.
    void read_output();
    // Kill signals to the child's process group, which also holds its descendants.
    void signal_group(int signal) const;
    // Keeps the output in the task's run and records the reason, under the task's write lock.
    void record(bool failed, const std::optional<QString>& reason);

    QProcess* m_process = nullptr;
    qint64 m_group = 0; // the process group of the running child
    QByteArray m_output;
};

} // namespace JQ
