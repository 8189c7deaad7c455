#pragma once
// `monitoring history print|show ID`: one issue with the details of its latest event and its
// events, or one event ("ISSUE:EVENT") with its details.

#include "orreryctl_subcommand.h"

#include <utility>

namespace OrreryCtl::Mon {

class HistoryPrint : public SubCommand
{
    Q_OBJECT

public:
    explicit HistoryPrint(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;

    Result print_issue(qint64 issue_id, bool utc, bool full);
    Result print_event(qint64 issue_id, qint64 event_id, bool utc, bool full);
};

// "12" is issue 12, "12:345" event 345 of issue 12, ":345" event 345 of any issue; -1 for what is
// missing or no number, both -1 for anything else ("12:", "1:2:3").
std::pair<qint64, qint64> parse_issue_event_id(const QString& text);

} // namespace OrreryCtl::Mon
