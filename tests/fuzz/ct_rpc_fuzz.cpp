// Arbitrary requests into the ct namespace's handler over a small catalogue (SQLite): traces stored
// and processed with their files, a broken JSON file, a path outside the trace folder. The first
// bytes choose the method (or a name of no method), whether the session has a user and which bits
// it holds, and whether "params" is sent; the rest is the params' JSON text (or a string when it
// does not parse). Each reply must be an object with the request's id and either a result or an
// error of an integer code and a message; what a call deleted is planted again.

#include "../orrery/ext/ox_ct/ox_ct_neighbours.h"

#include <ox_ct_args.h>
#include <ox_ct_db_schema.h>
#include <ox_ct_queue.h>
#include <ox_ct_session.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <VLogger.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

class NullSink : public VLogger::Sink
{
public:
    NullSink() : VLogger::Sink("fuzz-null") {}
    void write(int, std::string_view) override {}
    void flush() override {}
};

const char* const k_methods[] = {"version", "subscribe", "unsubscribe", "load_default_functions", "has_trace",
                                 "get_traces", "get_trace", "delete_trace", "Version", ""};

struct Harness {
    cttest::SqliteCatalogue catalogue;
    QTemporaryDir& tmp = catalogue.tmp;
    CT::Args& args = catalogue.args;
    VDb::Handler*& handler = catalogue.handler;
    cttest::Neighbours around;
    TestPlugins::PhpFeed& php = around.php;
    TestPlugins::CodeTraceFeed& feed = around.feed;
    conftest::UserManager& users = around.users;
    std::unique_ptr<CT::Queue>& queue = around.queue;

    bool start()
    {
        if (!catalogue.open("ctrpcfuzz"))
            return false;
        replant();
        return around.start(args, handler);
    }

    void exec(const QString& sql) { catalogue.exec(sql); }

    void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }

    // Traces 1 to 4: processed with a JSON file, stored only, processed with a broken file, processed
    // with a file outside the trace folder; whatever a call deleted comes back.
    void replant()
    {
        exec(QStringLiteral("INSERT INTO {prefix}_targets (id, url_hash, url) SELECT 1, 'x', '/fuzz' WHERE NOT EXISTS "
                            "(SELECT 1 FROM {prefix}_targets WHERE id=1)"));
        exec(QStringLiteral("INSERT INTO {prefix}_nodes (id, name) SELECT 1, 'fuzz' WHERE NOT EXISTS "
                            "(SELECT 1 FROM {prefix}_nodes WHERE id=1)"));
        const QString outside = tmp.filePath(QStringLiteral("outside.json"));
        const struct {
            int id;
            int status;
            QString json;
            QByteArray content;
        } rows[] = {{1, 3, args.jsonPath(1), R"({"cp":[],"fn":[],"cl":[]})"},
                    {2, 2, QString(), QByteArray()},
                    {3, 3, args.jsonPath(3), "{broken"},
                    {4, 3, outside, "{}"}};
        for (const auto& row : rows) {
            write(args.dumpPath(uint(row.id)), "dump");
            if (!row.json.isEmpty())
                write(row.json, row.content);
            exec(QStringLiteral("INSERT INTO {prefix}_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                                "status, filename, size, processed_filename, processed_size) SELECT %1, %1, 1, 1, "
                                "1700000000000000, %2, '%3', 4, '%4', 8 WHERE NOT EXISTS (SELECT 1 FROM "
                                "{prefix}_traces WHERE request_id=%1)")
                     .arg(row.id)
                     .arg(row.status)
                     .arg(args.dumpPath(uint(row.id)), row.json));
        }
    }

    static bool wellFormed(const QJsonObject& reply, const QJsonValue& id)
    {
        if (reply.value(QStringLiteral("id")) != id)
            return false;
        const bool result = reply.contains(QStringLiteral("result"));
        const bool error = reply.contains(QStringLiteral("error"));
        if (result == error || reply.size() != 2)
            return false;
        if (result)
            return true;
        const QJsonObject e = reply.value(QStringLiteral("error")).toObject();
        return e.value(QStringLiteral("code")).isDouble() && e.value(QStringLiteral("message")).isString() &&
               e.size() == 2;
    }

    void run(const uint8_t* data, size_t size)
    {
        if (size < 3)
            return;
        const char* method = k_methods[data[0] % std::size(k_methods)];
        VornPHPX::Session session;
        session->sid = QByteArray("fuzz-session-") + char('a' + data[1] % 4);
        if ((data[1] & 0x10) == 0) {
            VornPHPX::Auth::User user;
            user->kind = VornPHPX::Auth::UserData::Local;
            user->name = QStringLiteral("fuzz");
            session->user = user;
        }
        users.bits = data[2] & 7;
        const QJsonValue id = data[1] & 0x20 ? QJsonValue(QStringLiteral("x")) : QJsonValue(int(data[0]));
        QJsonObject request{{QStringLiteral("id"), id},
                            {QStringLiteral("method"), QStringLiteral("ct.%1").arg(QLatin1String(method))}};
        if ((data[2] & 0x80) == 0) {
            const QByteArray text(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));
            QJsonParseError parsed;
            const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &parsed);
            request.insert(QStringLiteral("params"), parsed.error == QJsonParseError::NoError && !document.array().isEmpty()
                                                         ? document.array().at(0)
                                                         : QJsonValue(QString::fromUtf8(text)));
        }
        const auto reply = queue->session()->dispatch(session, QLatin1String(method), request);
        if (!reply || !wellFormed(*reply, id)) {
            std::fprintf(stderr, "reply: %s\n", reply ? QJsonDocument(*reply).toJson().constData() : "none");
            std::abort();
        }
        QCoreApplication::processEvents();
        replant();
    }
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    VLogger::setMaxVerbosity(-1);
    VLogger::addSink(std::make_unique<NullSink>(), VLogger::Trace);
    harness = new Harness;
    if (!harness->start()) {
        std::fprintf(stderr, "cannot start the ct namespace\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    harness->run(data, size);
    return 0;
}
