#pragma once
// Code tracing's tests: the catalogue on a real database of each engine (a server engine is
// skipped when its test environment is absent), the node link's records built from real dumps of
// the code-trace tests' writer, and waiting on signals.

#include "../../libs/vdb/vdb_test_support.h"

#include <ox_ct_args.h>
#include <ox_ct_db_schema.h>

#include "ct_checkpoint.h"
#include "ct_file.h"
#include "ct_fixtures.h"
#include "ct_storage.h"
#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_rinit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace cttest {

using VDb::Type;

inline std::string engine_name(const ::testing::TestParamInfo<Type>& info)
{
    return VDb::type_name(info.param);
}

constexpr uint32_t k_php_api = 20230831;

// The code-trace tests' fixture "request" with the request id in its header.
inline QByteArray fixture_dump(uint32_t id, const QString& name = QStringLiteral("request"))
{
    return CtTest::makeFixture(name, false).dump(0, id, k_php_api);
}

inline QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The request start as the node link builds it.
inline orrery::data::php::RInit rinit(quint64 id, const QString& target = QStringLiteral("/cart.php"),
                                      const QString& node = QStringLiteral("web1"), qint64 sec = 1700000000,
                                      qint32 nsec = 250000500)
{
    auto* d = new orrery::data::php::detail::RInit;
    d->request_id = orrery::data::php::RequestId(qint64(id));
    d->time = VTime::Timestamp(sec, nsec);
    d->php_version.major = 8;
    d->php_version.minor = 3;
    d->php_version.release = 7;
    d->method = QStringLiteral("POST");
    d->target = target;
    d->node_name = node;
    return orrery::data::php::RInit(d);
}

// The header record of a dump: its 36 bytes as they are, under the request id.
inline orrery::data::codetrace::Header header(const QByteArray& dump, quint64 id, uint8_t reason = 2)
{
    auto* d = new orrery::data::codetrace::detail::Header;
    d->request_id = orrery::data::php::RequestId(qint64(id));
    d->dump_reason = reason;
    std::memcpy(d->header.data(), dump.constData(), std::min<size_t>(d->header.size(), size_t(dump.size())));
    return orrery::data::codetrace::Header(d);
}

// A DATA or ADD DATA chunk holding its bytes in its own message.
template <class Record> Record chunk(quint64 id, const QByteArray& bytes, bool more = false)
{
    auto* d = new typename Record::payload_type;
    zmq_msg_close(&d->message);
    zmq_msg_init_size(&d->message, size_t(bytes.size()));
    if (!bytes.isEmpty())
        std::memcpy(zmq_msg_data(&d->message), bytes.constData(), size_t(bytes.size()));
    d->request_id = orrery::data::php::RequestId(qint64(id));
    d->payload_data = bytes.isEmpty() ? nullptr : static_cast<const char*>(zmq_msg_data(&d->message));
    d->payload_size = size_t(bytes.size());
    d->more = more;
    return Record(d);
}

inline QByteArray data_part(const QByteArray& dump)
{
    const auto* h = reinterpret_cast<const uchar*>(dump.constData());
    const int size = int(uint32_t(h[12]) << 24 | uint32_t(h[13]) << 16 | uint32_t(h[14]) << 8 | h[15]);
    return dump.mid(36, size);
}
inline QByteArray add_part(const QByteArray& dump)
{
    return dump.mid(36 + data_part(dump).size());
}

// The processed trace as the code-trace library alone makes it from the file: the whole document's
// compact text; empty when the file does not open.
inline QByteArray library_json(const QString& path)
{
    CT::File file(path);
    if (!file.open())
        return {};
    CT::Storage storage;
    CT::File::Iterator it(file);
    while (it.next())
        storage.add(CT::Checkpoint::create(it, &storage));
    return storage.toJsonDocument().toJson(QJsonDocument::Compact);
}

// A big dump written straight as bytes: DATA is `head`, then `record` `count` times, then `tail`
// (each raw records, as CtTest::Record::encode() makes them), and ADD DATA is `add_data`, placed
// where the code-trace writer places it, so that its references hold.
inline QByteArray bulk_dump(uint32_t id, const QByteArray& head, const QByteArray& record, qint64 count,
                            const QByteArray& tail, const QByteArray& add_data = {})
{
    const qint64 data_size = head.size() + record.size() * count + tail.size();
    QByteArray dump;
    dump.reserve(36 + data_size + add_data.size());
    auto be = [&dump](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            dump.append(char((v >> (8 * i)) & 0xff));
    };
    dump.append("CT\x01\x00", 4);
    be(id, 4);
    be(k_php_api, 4);
    be(uint64_t(data_size), 4);
    be(uint64_t(add_data.size()), 4);
    be(CtTest::DumpWriter::OrigData, 8);
    be(CtTest::DumpWriter::OrigAddData, 8);
    dump.append(head);
    for (qint64 i = 0; i < count; ++i)
        dump.append(record);
    dump.append(tail);
    dump.append(add_data);
    return dump;
}

// A request of about `bytes` of DATA in 5-byte records, each a SAPI_FLUSH node of the processed
// trace: the smallest records that each make a node, so the dump that takes the longest to process
// for its size. `nodes` is how many there are.
inline std::string flushes(uint32_t id, qint64 bytes, qint64* nodes = nullptr)
{
    using namespace CT::Checkpoint;
    CtTest::DumpWriter w(false);
    const QByteArray startup = w.record(STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0).encode();
    const QByteArray shutdown = w.record(SHUTDOWN).time(1700000001, 0).encode();
    const QByteArray flush = w.record(SAPI_FLUSH).u8(0).encode();
    const qint64 count = (bytes - startup.size() - shutdown.size()) / flush.size();
    if (nodes)
        *nodes = count;
    return bulk_dump(id, startup, flush, count, shutdown).toStdString();
}

// Polls the condition (and the event loop) until it holds. The processing thread runs at the
// lowest priority, so on a busy machine it gets the CPU last: the deadlines only bound a stuck run.
inline bool wait_for(const std::function<bool()>& condition, int timeout_ms = 120000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return condition();
}

// Waits until the spy holds `count` signals.
inline bool wait_signals(QSignalSpy& spy, int count, int timeout_ms = 120000)
{
    for (int waited = 0; spy.count() < count && waited < timeout_ms; waited += 50)
        spy.wait(50);
    return spy.count() >= count;
}

// A manager of the engine with the "codetracing" handler, its trace folder and directives.
class Catalogue : public vdbtest::EngineDatabase
{
public:
    VDb::Handler* handler = nullptr;
    CT::Args args;

    // False when the engine's test server is absent.
    bool open(Type type)
    {
        args.path = tmp.filePath(QStringLiteral("traces"));
        QDir().mkpath(args.path);
        if (!open_engine(type, "ct"))
            return false;
        create_handler();
        return true;
    }

    void close() { close_engine(); }

    // A restart: a new manager and handler over the same tables.
    void reopen()
    {
        ASSERT_TRUE(restart_manager("ct")) << log.all();
        create_handler();
    }

    void create_handler()
    {
        ASSERT_TRUE(manager) << log.all();
        handler = manager->create_handler(QStringLiteral("codetracing"), args.database_prefix);
        ASSERT_NE(handler, nullptr);
    }

    bool create_schema() { return CT::DbSchema::init(handler); }

    VDb::Connection connection() { return handler->connection(QString()); }

    QVariant scalar(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        return q.next() ? q.value(0) : QVariant();
    }
    qlonglong count(const QString& table, const QString& where = QString())
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1%2")
                          .arg(table, where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where))
            .toLongLong();
    }
    void exec(const QString& sql) { VDb::Query(connection()).exec(sql, handler->vars()); }

    // Makes the deletion of the request's row fail, on each engine.
    void refuse_delete(quint64 request_id)
    {
        const QString id = QString::number(request_id);
        if (engine == Type::Sqlite) {
            exec(QStringLiteral("CREATE TRIGGER {prefix}_keep BEFORE DELETE ON {prefix}_traces WHEN OLD.request_id=%1 "
                                "BEGIN SELECT RAISE(ABORT, 'kept'); END").arg(id));
        } else if (engine == Type::Psql) {
            exec(QStringLiteral("CREATE FUNCTION {prefix}_keep() RETURNS trigger AS $$ BEGIN IF OLD.request_id=%1 THEN "
                                "RAISE EXCEPTION 'kept'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql").arg(id));
            exec(QStringLiteral("CREATE TRIGGER {prefix}_keep BEFORE DELETE ON {prefix}_traces FOR EACH ROW "
                                "EXECUTE FUNCTION {prefix}_keep()"));
        } else {
            exec(QStringLiteral("CREATE TRIGGER {prefix}_keep BEFORE DELETE ON {prefix}_traces FOR EACH ROW BEGIN "
                                "IF OLD.request_id=%1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='kept'; END IF; END")
                     .arg(id));
        }
    }

    // A catalogue row written straight into the table (status 2 and a start of now unless said
    // otherwise).
    void plant(quint64 request_id, const QString& filename, int status = 2, qint64 time_usec = -1)
    {
        if (time_usec < 0)
            time_usec = QDateTime::currentMSecsSinceEpoch() * 1000;
        exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('x', '/planted')"));
        exec(QStringLiteral("INSERT INTO {prefix}_nodes (name) VALUES ('planted-%1')").arg(request_id));
        const QString target = scalar(QStringLiteral("SELECT MAX(id) FROM {prefix}_targets")).toString();
        const QString node = scalar(QStringLiteral("SELECT MAX(id) FROM {prefix}_nodes")).toString();
        VDb::Query q(connection());
        q.prepare(QStringLiteral("INSERT INTO {prefix}_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                                 "status, filename, size) VALUES (:id, 2, %1, %2, :time, :status, :file, 100)")
                      .arg(target, node),
                  handler->vars());
        q.bind(QStringLiteral(":id"), qint64(request_id))
            .bind(QStringLiteral(":time"), time_usec)
            .bind(QStringLiteral(":status"), status)
            .bind(QStringLiteral(":file"), filename)
            .exec();
    }
};

// Traces planted in bulk: ids first .. first + n - 1, starting `age_days` ago (older ids earlier),
// each with its dump and JSON files in the trace folder and the given sizes in the row.
inline void plant_traces(Catalogue& c, quint64 first, int n, double age_days, qint64 size = 100,
                         qint64 processed_size = 0)
{
    c.exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('x', '/bulk')"));
    c.exec(QStringLiteral("INSERT INTO {prefix}_nodes (name) VALUES ('bulk-%1')").arg(first));
    const QString target = c.scalar(QStringLiteral("SELECT MAX(id) FROM {prefix}_targets")).toString();
    const QString node = c.scalar(QStringLiteral("SELECT MAX(id) FROM {prefix}_nodes")).toString();
    const qint64 start = QDateTime::currentMSecsSinceEpoch() * 1000 - qint64(age_days * 86400e6);
    VDb::Connection connection = c.connection();
    VDb::Connection::Transaction transaction(connection);
    for (int i = 0; i < n; ++i) {
        const quint64 id = first + quint64(i);
        for (const QString& path : {c.args.dumpPath(id), c.args.jsonPath(id)})
            QFile(path).open(QIODevice::WriteOnly);
        VDb::Query q(connection);
        q.prepare(QStringLiteral("INSERT INTO {prefix}_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                                 "status, filename, size, processed_filename, processed_size) VALUES (:id, 2, %1, %2, "
                                 ":time, 3, :file, :size, :json, :processed)")
                      .arg(target, node),
                  c.handler->vars());
        q.bind(QStringLiteral(":id"), qint64(id))
            .bind(QStringLiteral(":time"), start + i)
            .bind(QStringLiteral(":file"), c.args.dumpPath(id))
            .bind(QStringLiteral(":size"), size)
            .bind(QStringLiteral(":json"), c.args.jsonPath(id))
            .bind(QStringLiteral(":processed"), processed_size)
            .exec();
    }
    transaction.commit();
}

class CatalogueTest : public Catalogue, public ::testing::TestWithParam<Type>
{
protected:
    void SetUp() override
    {
        if (!open(GetParam()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
    }
    void TearDown() override { close(); }
};

} // namespace cttest
