#pragma once
// `job add` and `job update`: a job object from the command line's flags, checked before anything
// is sent, shown (secret values masked) and confirmed, then sent.

#include "orreryctl_subcommand.h"
#include "vctl_mod_jq_job_format.h"

#include <QJsonObject>
#include <QList>
#include <QStringView>

#include <optional>

namespace OrreryCtl::JQ {

class JobAdd : public SubCommand
{
    Q_OBJECT

public:
    explicit JobAdd(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result add_job(const QJsonObject& job);
};

class JobUpdate : public SubCommand
{
    Q_OBJECT

public:
    explicit JobUpdate(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result update_job(const QJsonObject& job);
};

// The first argument as a job flag: 257 taken (with its value) and set in the job or the state,
// 256 refused (the message is printed), 0 when it is no job flag (nothing taken).
Result parse_job_flags(QStringList& args, QJsonObject& job, JobFlagState& state);

// How the values of a KEY=VALUE list are read.
enum class ValueTyping {
    // Headers, query arguments, environment: texts (or null for an empty value).
    Texts,
    // Body variables: also true, false and numbers written in their plain form.
    Typed,
};

// A KEY=VALUE[,...] list into the object; false for a list that cannot be read.
bool parse_key_values(const QString& text, QJsonObject& out, ValueTyping typing = ValueTyping::Typed);
// The text's pieces between separators outside double quotes (a backslash keeps the next
// character); no value for an open quote or a trailing backslash.
std::optional<QList<QStringView>> split_outside_quotes(QStringView text, QChar separator);
// "\n" and "\r" escapes resolved, any other escaped character kept, a trailing backslash dropped.
QString unescape_text(QStringView text);
// The state's time zone into the job's cron schedule ("timezone", null for an empty value); false,
// with the message on standard error, when the job has no cron schedule to take it.
bool apply_job_timezone(QJsonObject& job, const JobFlagState& state);
// The job as the preview shows it: values of secret header and environment names as "***".
QJsonObject masked_for_preview(const QJsonObject& job);

} // namespace OrreryCtl::JQ
