#pragma once
// `fleet list`: one row per connected PHP node, and the node table that `fleet watch` repaints.

#include "orreryctl_command.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace OrreryCtl::Fleet {

// The header and one row per node, in the given order: NODE-ID, NAME, STATUS, PHP, SAPI, ORRERY,
// HOST and OS, each column as wide as its widest text (in UTF-16 units), every cell padded, two
// blanks between columns. The daemon's texts are made printable first.
QString node_table(const QList<QJsonObject>& nodes);

class List : public Command
{
    Q_OBJECT

public:
    explicit List(Module* module);

    void print_help() override;
    Result run() override;
};

} // namespace OrreryCtl::Fleet
