// A test program on the control tool's core library: connects to the daemon named by its
// configuration file, identifies, switches to JSON-RPC and makes three calls, printing what it got.

#include "orreryctl_app.h"
#include "orreryctl_rpc.h"
#include "orreryctl_socket.h"

#include <vexception.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    const QCoreApplication qapp(argc, argv);
    OrreryCtl::App app(argc, argv);
    if (app.parse_global_options() != OrreryCtl::CONTINUE)
        return 2;
    try {
        OrreryCtl::Socket& socket = app.socket();
        socket.switch_to_json_rpc();
        std::printf("session %s\n", socket.session_id().constData());
        // Two requests by hand, to show the ids the daemon answers.
        for (int i = 0; i < 2; ++i) {
            const QJsonObject request{{"id", qint64(socket.take_request_id())}, {"method", "session.version"}};
            socket.send(QJsonDocument(request).toJson(QJsonDocument::Compact));
            const QJsonObject reply = QJsonDocument::fromJson(socket.receive(1000)).object();
            std::printf("reply %d major %d\n", reply.value("id").toInt(),
                        reply.value("result").toObject().value("major").toInt());
        }
        const QJsonValue result =
            OrreryCtl::call(socket, QStringLiteral("session.version"), QJsonValue(), OrreryCtl::RequestLayout::Indented);
        std::printf("call major %d, next id %u\n", result.toObject().value("major").toInt(), socket.next_request_id());
        try {
            OrreryCtl::call(socket, QStringLiteral("nosuch.method"), QJsonObject{}, OrreryCtl::RequestLayout::Compact);
        } catch (const VException& e) {
            std::printf("%s\n", e.what());
        }
    } catch (const VException& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
