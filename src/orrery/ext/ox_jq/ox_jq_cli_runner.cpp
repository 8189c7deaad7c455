/*
 * Turns a job's target into a program and its arguments, runs it as a child process, and turns the
 * way the child ends into a task status. validate() and prepare() work on the job before any
 * process exists; start() reads what prepare() stored in the task's job copy. From there the
 * process signals drive the work: output gathers in m_output, and on_error() or on_finished()
 * records it before the status is set and the result handled. stop() ends the child from outside,
 * and the timeout status tells on_finished() to leave the outcome to its caller.
 */
#include "ox_jq_cli_runner.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <VLogger.h>
#include <VUtils.h>
#include <VUtilsCmdLine.h>

#include <QProcessEnvironment>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace JQ {

namespace {

// Applies to each wait separately: stop() can block for up to 2000 ms, 1000 after TERM and 1000
// more after KILL.
constexpr int k_stop_wait_ms = 1000;

// The split target, or the refusal of a target that cannot be split.
VUtils::CmdLine split_target(const QString& target)
{
    VUtils::CmdLine line(target.toStdString());
    if (!line.ok())
        throw_invalid("Invalid CLI job target script attribute: {}", QString::fromStdString(line.error()));
    return line;
}

} // namespace

CliRunner::CliRunner(const Args* args_, QObject* parent) : Runner(args_, parent)
{
    VLOG(VLogger::Info, "CLI runner instance for thread ID {} created", tid);
}

CliRunner::~CliRunner()
{
    // The signals are cut off first, since waitForFinished() emits finished() itself and would
    // call on_finished() on a half-destroyed runner. The process object is a child of this one, so
    // QObject deletes it.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->disconnect(this);
        signal_group(SIGKILL);
        m_process->waitForFinished(k_stop_wait_ms);
    }
    VLOG(VLogger::Info, "CLI runner instance for thread ID {} destroyed", tid);
}

QProcess* CliRunner::process()
{
    if (m_process)
        return m_process;
    m_process = new QProcess(this);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own: TERM and KILL reach the child's descendants too.
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(m_process, &QProcess::errorOccurred, this, &CliRunner::on_error);
    connect(m_process, &QProcess::finished, this, &CliRunner::on_finished);
    connect(m_process, &QProcess::readyRead, this, &CliRunner::on_ready_read);
    return m_process;
}

QByteArray CliRunner::environment_text(const QVariantMap& env)
{
    QStringList lines;
    // Secrets are masked only in this stored text; start() builds the child's real environment
    // from env_vars.
    const QVariantMap shown = masked_secrets(env);
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        lines << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
    return lines.join(QStringLiteral("\r\n")).toUtf8();
}

void CliRunner::validate(const JobDef& job)
{
    if (job->target.isEmpty())
        throw_invalid("CLI job MUST have a target script attribute");
    // The result is dropped: only the refusal matters here, so a target that cannot be split fails
    // before it is ever run.
    split_target(job->target);
}

void CliRunner::prepare(JobDef& job)
{
    // A job run at once joins the trace of the request that scheduled it.
    if (!job->exec_time && !job->cron_schedule && job->traceparent &&
        !job->env_vars.contains(QStringLiteral("traceparent"))) {
        VLOG(VLogger::Info, "Passing traceparent value '{}' to the job with ID {}",
             VUtils::log_escape(*job->traceparent, 128), log_name(job->to_string()));
        // Must come before the environment text is made below, or the text would lack the variable
        // that the child receives.
        job->env_vars.insert(QStringLiteral("traceparent"), QString::fromStdString(*job->traceparent));
    }
    if (!job->env_vars.isEmpty())
        job->env = environment_text(job->env_vars);
    const VUtils::CmdLine line = split_target(job->target);
    job->program = QString::fromStdString(line.program());
    job->arguments.clear();
    for (const std::string& word : line.arguments())
        job->arguments << QString::fromStdString(word);
}

bool CliRunner::start()
{
    m_output.clear();
    const Task& current = task();
    // Everything needed is copied under the read lock, so the lock is not held while the process
    // is started.
    current.lock_for_read();
    const JobDefData& job = *current->job_copy;
    const QString program = job.program;
    const QStringList arguments = job.arguments;
    const QVariantMap vars = job.env_vars;
    const qint64 job_id = job.id;
    const qint64 task_id = current->id;
    const QString target = job.target;
    current.unlock();
    const std::string text = log_name(current.to_string());
    VLOG(VLogger::Debug, "Running CLI task {} with target '{}'", text, log_name(target));
    if (program.isEmpty()) {
        VLOG(VLogger::Warning, "Task {} has no script to run", text);
        // The outcome is already handled when false is returned.
        set_status(Job::FailedNoWorker);
        handle_result();
        return false;
    }
    // Nothing of the daemon's own environment reaches the job.
    QProcessEnvironment env;
    for (auto it = vars.cbegin(); it != vars.cend(); ++it)
        env.insert(it.key(), it.value().toString());
    // A job that sets either id variable itself keeps its own value.
    if (!env.contains(QStringLiteral("X_VORN_JOB_ID")))
        env.insert(QStringLiteral("X_VORN_JOB_ID"), QString::number(job_id));
    if (!env.contains(QStringLiteral("X_VORN_TASK_ID")))
        env.insert(QStringLiteral("X_VORN_TASK_ID"), QString::number(task_id));
    QProcess* child = process();
    child->setProgram(program);
    child->setArguments(arguments);
    child->setProcessEnvironment(env);
    // Cleared so that a start that fails cannot leave the group of an earlier attempt to be
    // signalled.
    m_group = 0;
    child->start(QIODevice::ReadOnly);
    // The child makes itself the leader of its group, so its process id is also the group id. It
    // is 0 when no process runs.
    m_group = child->processId();
    return true;
}

// The guard matters: kill() with 0 would signal the daemon's own process group.
void CliRunner::signal_group(int signal) const
{
    if (m_group > 0)
        ::kill(-pid_t(m_group), signal);
}

void CliRunner::read_output()
{
    if (!m_process)
        return;
    // A limit of 0 or less keeps everything. With a limit of 10 and chunks of 8 bytes, the first
    // adds 8, the second 3, and later ones nothing; the 11 bytes show that the output ran past the
    // limit.
    const qint64 limit = args ? args->max_job_output_size : 0;
    // Past the limit plus one byte everything is read and dropped: a full pipe would stop the child.
    for (;;) {
        const QByteArray chunk = m_process->read(64 * 1024);
        if (chunk.isEmpty())
            break;
        if (limit <= 0)
            m_output += chunk;
        else if (m_output.size() <= limit)
            m_output += chunk.left(limit - m_output.size() + 1);
    }
}

void CliRunner::on_ready_read()
{
    if (aborted() || !holds_task()) {
        // Nobody keeps it, but the pipe must not fill up.
        if (m_process)
            m_process->readAll();
        return;
    }
    read_output();
}

void CliRunner::record(bool failed, const std::optional<QString>& reason)
{
    const Task& current = task();
    current.lock_for_write();
    current->job_copy->keep_output(m_output, failed);
    if (reason)
        current->job_copy->error = *reason;
    current.unlock();
}

// Only a failed start is handled here, because QProcess emits no finished() for it. A crash also
// reaches on_finished(), which would otherwise record it a second time.
void CliRunner::on_error(QProcess::ProcessError error)
{
    // Late events after the task was let go have nothing to record into.
    if (error != QProcess::FailedToStart || aborted() || !holds_task())
        return;
    const QString reason = m_process->errorString();
    VLOG(VLogger::Warning, "CLI task {} failed to start : {}", log_name(task().to_string()), log_name(reason));
    if (status() != Job::Running)
        return;
    m_output += QStringLiteral("Failed to start: %1").arg(reason).toUtf8();
    record(true, reason);
    set_status(Job::FailedWorkerError);
    handle_result();
}

void CliRunner::on_finished(int exit_code, QProcess::ExitStatus exit_status)
{
    if (aborted() || !holds_task())
        return;
    // Takes what is still in the pipe before m_output is recorded.
    read_output();
    // The child is gone; what it left in its group goes with it.
    signal_group(SIGKILL);
    // Once the group is gone its number may be reused, so it must not be signalled again.
    m_group = 0;
    const std::string text = log_name(task().to_string());
    bool failed = true;
    if (exit_status == QProcess::CrashExit) {
        const QString reason = m_process->errorString();
        VLOG(VLogger::Warning, "CLI task {} terminated with exit code {}", text, exit_code);
        m_output += QStringLiteral("%1 : exit code %2").arg(reason).arg(exit_code).toUtf8();
        record(true, reason);
    } else if (exit_code != 0) {
        VLOG(VLogger::Warning, "CLI task {} failed with exit code {}", text, exit_code);
        record(true, QStringLiteral("Exit code %1").arg(exit_code));
    } else {
        VLOG(VLogger::Debug, "CLI task {} completed with exit code {}", text, exit_code);
        record(false, std::nullopt);
        failed = false;
    }
    // A process that ends while the timeout stops it: the timeout path decides.
    if (status() == Job::Timeout)
        return;
    if (failed) {
        set_status(Job::FailedWorkerError);
        handle_result();
    } else {
        set_status(Job::Completed);
        complete();
    }
}

void CliRunner::stop()
{
    if (!holds_task() || !m_process || m_process->state() == QProcess::NotRunning)
        return;
    const std::string text = log_name(task().to_string());
    signal_group(SIGTERM);
    // Emits finished() from inside the wait, so on_finished() has run by the time this returns
    // true.
    if (m_process->waitForFinished(k_stop_wait_ms))
        return;
    VLOG(VLogger::Warning, "CLI task {} did not respond to the TERM signal; killing now", text);
    signal_group(SIGKILL);
    if (!m_process->waitForFinished(k_stop_wait_ms))
        VLOG(VLogger::Error, "CLI task {} did not respond to the KILL signal", text);
}

} // namespace JQ
