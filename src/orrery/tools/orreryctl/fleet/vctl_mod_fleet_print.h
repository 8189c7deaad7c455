#pragma once
// `fleet print`: every detail of one PHP node.

#include "orreryctl_command.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace OrreryCtl::Fleet {

class Print : public Command
{
    Q_OBJECT

public:
    explicit Print(Module* module);

    void print_help() override;
    Result execute(QStringList& args) override;

    // The node's details as `print` writes them.
    static QString node_details(const QJsonObject& node, bool utc, bool native_sort_order);

    // The entries as objects (others as empty ones): sorted by name without regard to letter
    // case, or in the daemon's order.
    static QList<QJsonObject> sorted_entries(const QJsonArray& array, bool native_sort_order);
    static bool name_less(const QJsonObject& a, const QJsonObject& b);

private:
    bool utc = false;
    bool native_sort_order = false;
};

} // namespace OrreryCtl::Fleet
