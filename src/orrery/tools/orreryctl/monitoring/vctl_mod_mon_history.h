#pragma once
// `monitoring history`: the issues the daemon stored, as a table (list) or in detail (print).

#include "orreryctl_subcommand.h"

#include <QJsonArray>
#include <QJsonObject>

namespace OrreryCtl::Mon {

class History : public Command
{
    Q_OBJECT

public:
    explicit History(Module* module);

    void print_help() override;
    // The usage with the subcommands' names.
    Result run() override;

private:
    void print_head() const;
};

class HistoryList : public SubCommand
{
    Q_OBJECT

public:
    explicit HistoryList(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;

    // Asks for the issues with the params and prints them: newest ID first as the daemon answers,
    // or by time, latest first (equal times keep the daemon's order).
    Result list(const QJsonObject& params, bool sort_by_time, bool utc);
};

// The comma-separated event-type names, trimmed and checked, appended in the user's spelling;
// false after "No event types specified" or "Invalid event type '…'" on standard error.
bool parse_event_types(const QString& text, QJsonArray& types);
void print_event_types();
// The issue with the later "time_sec" first.
bool later_issue_first(const QJsonValue& a, const QJsonValue& b);

} // namespace OrreryCtl::Mon
