#pragma once
// `fleet watch`: the node table of `fleet list`, painted again after every change that the
// daemon's fleet notifications report, until Ctrl-C. On a terminal each paint replaces the screen;
// otherwise the tables follow each other, one blank line apart.

#include "orreryctl_command.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace OrreryCtl::Fleet {

class Watch : public Command
{
    Q_OBJECT

public:
    explicit Watch(Module* module);

    void print_help() override;
    Result run() override;

public slots:
    void on_node_state(const QJsonObject& params);
    void on_node_status(const QJsonObject& params);

private:
    void render();

    // By node id, in QString order (upper case before lower case).
    QMap<QString, QJsonObject> nodes;
    bool is_tty = false;
    bool first_paint = true;
};

} // namespace OrreryCtl::Fleet
