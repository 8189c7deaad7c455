#pragma once
// `monitoring watch`: one line per monitoring issue that gains an event, as the daemon's "mon.issue"
// notifications arrive, until Ctrl-C; filtered by rule name and severity, and printed again only
// when an issue's event count changed.

#include "orreryctl_command.h"

#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <optional>

namespace OrreryCtl::Mon {

class Watch : public Command
{
    Q_OBJECT

public:
    // The most issues whose last printed count is remembered; the smallest id goes first.
    static constexpr qsizetype MAX_REMEMBERED = 100;

    explicit Watch(Module* module);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;

    qsizetype remembered() const { return printed_counts.size(); }

public slots:
    void issue(const QJsonObject& params);

private:
    std::optional<QRegularExpression> name_filter;
    // 1 critical, 2 warning, 4 notice; 0 shows every severity.
    quint8 severity_flags = 0;
    bool utc = false;
    QMap<qint64, qint32> printed_counts;
};

} // namespace OrreryCtl::Mon
