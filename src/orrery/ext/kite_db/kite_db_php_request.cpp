#include "kite_db_php_request.h"

#include "kite_db_id_blocks.h"

#include <irequestidholder.h>
#include <vdb.h>

#include <QFileInfo>

#include <VLogger.h>

namespace KiteDB {

namespace {

// Runs of the start's id reservation before a start gives up on a database that keeps losing it.
constexpr int k_start_attempts = 10;

void read_stored_ids(VDb::Connection& connection, unsigned int from, unsigned int to, QSet<unsigned int>& ids)
{
    VDb::Query query(connection);
    query.prepare_named_query("get-request-ids-between")
        .bind(QStringLiteral(":from"), qlonglong(from))
        .bind(QStringLiteral(":to"), qlonglong(to))
        .exec();
    while (query.next())
        ids.insert(query.value(0).toUInt());
}

// The history's counter as an error names it: its file on SQLite, its table on a server.
QString counter_place(const VDb::Connection& connection)
{
    const VDb::Handler* handler = connection.handler();
    if (!handler)
        return QStringLiteral("the request history's database");
    if (handler->type() == VDb::Type::Sqlite)
        return handler->location();
    return QStringLiteral("table %1_request_id of %2").arg(handler->prefix(), handler->location());
}

// "<where>: <why>", the reason never empty.
std::string place_and_reason(const QString& where, const VException& e)
{
    const std::string why = *e.what() ? std::string(e.what()) : std::string("the database gave no reason");
    return where.toStdString() + ": " + why;
}

} // namespace

QSet<unsigned int> PhpRequest::stored_ids(VDb::Connection& connection, unsigned int from, unsigned int end)
{
    QSet<unsigned int> stored;
    if (from < end) {
        read_stored_ids(connection, from, end, stored);
    } else { // the block wraps
        read_stored_ids(connection, from, MaxId + 1, stored);
        read_stored_ids(connection, 1, end, stored);
    }
    return stored;
}

QSet<unsigned int> PhpRequest::reserve(VDb::Connection& connection, unsigned int from, unsigned int end)
{
    VDb::Connection::Unit unit(connection);
    VDb::Query store(connection);
    store.prepare_named_query("store-request-id").bind(QStringLiteral(":request_id"), end).exec();
    QSet<unsigned int> stored = stored_ids(connection, from, end);
    unit.commit();
    return stored;
}

VDb::Handler* PhpRequest::blocks_handler(VDb::Handler& handler)
{
    if (handler.type() != VDb::Type::Sqlite)
        return nullptr;
    const QString name = IdBlocks::handler_name(handler.name());
    VDb::Manager& manager = handler.manager();
    if (VDb::Handler* blocks = manager.handler(name))
        return blocks;
    VDb::Handler* blocks = manager.create_handler(name, std::nullopt);
    if (!blocks)
        throw VDb::Exception(QStringLiteral("No database handler %1").arg(name));
    VDb::Connection connection = blocks->connection(QString());
    VDb::Query(connection).exec(IdBlocks::create_table());
    return blocks;
}

void PhpRequest::write_block_end(VDb::Connection& blocks, unsigned int end, unsigned int stored)
{
    VDb::Query query(blocks);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (id, request_id, stored) VALUES (1, :request_id, :stored)")
                      .arg(IdBlocks::table()));
    query.bind(QStringLiteral(":request_id"), qlonglong(end)).bind(QStringLiteral(":stored"), qlonglong(stored)).exec();
}

std::unique_ptr<VornPHPX::IdBlockWriter> PhpRequest::writer(VDb::Handler* handler, VDb::Handler* blocks, PhpRequest* ids)
{
    // The thread's own connections, made at its first write and let go of as it ends.
    struct Connections {
        VDb::Connection history;
        VDb::Connection blocks;
    };
    auto held = std::make_shared<Connections>();
    auto write = [handler, blocks, ids, held](unsigned int from, unsigned int end) {
        if (!held->history)
            held->history = handler->connection(QStringLiteral("request_ids"));
        if (!blocks)
            return reserve(held->history, from, end);
        if (!held->blocks)
            held->blocks = blocks->connection(QStringLiteral("request_ids"));
        // The end first: the ids of the block go out only once both are done. The read of the
        // storage's file waits for no writer (write-ahead log).
        write_block_end(held->blocks, end, ids->stored_value());
        return stored_ids(held->history, from, end);
    };
    auto done = [handler, blocks, held] {
        if (held->history)
            handler->remove_connection(std::move(held->history));
        if (held->blocks)
            blocks->remove_connection(std::move(held->blocks));
    };
    return std::make_unique<VornPHPX::IdBlockWriter>(ids, std::move(write), std::move(done));
}

bool PhpRequest::read_request_id(VDb::Connection& connection)
{
    m_resume = 0;
    m_row = false;
    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-request-id").exec();
        if (query.next()) {
            m_row = true;
            m_resume = IdBlocks::usable(query.value(0));
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}",
             place_and_reason(counter_place(connection), e));
        return false;
    }

    // On SQLite the end of the newest block, when it was written against the value read here.
    const VDb::Handler* history = connection.handler();
    if (!history || history->type() != VDb::Type::Sqlite)
        return true;
    const QString blocks_file =
        QFileInfo(history->get_db_name()).path() + QLatin1Char('/') + IdBlocks::handler_name(history->name()) + ".db";
    try {
        m_blocks = blocks_handler(*connection.handler());
        if (m_resume != 0)
            m_resume = IdBlocks::resume_from(m_blocks->connection(QString()), m_resume);
    } catch (const VException& e) {
        VLOG(VLogger::Error,
             "Failed get next request ID from the database: {}; with the file removed, the next start hands out "
             "none of the request IDs that the daemon's stores hold",
             place_and_reason(blocks_file, e));
        return false;
    }
    return true;
}

bool PhpRequest::start(VDb::Connection& connection, VornPHPX::IRequestIdHolder* holders)
{
    // The ids that the history holds are skipped as the counter reaches them; those that the other
    // stores hold ahead of where ids resume were handed out after that was written (a block's end
    // lost with its file, or behind): ids go on past them.
    unsigned int next = 0;
    try {
        next = past_held(m_resume, holders);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}", e.what());
        return false;
    }
    if (m_resume != 0 && next != m_resume)
        VLOG(VLogger::Warning,
             "The daemon's stores hold request IDs ahead of {}, where request IDs would resume: they go on from {}",
             m_resume, next);

    // A stored row without a usable value (an earlier run wrote 0) is repaired by the reservation
    // below, which overwrites it; only a missing row is inserted.
    if (!m_row) {
        try {
            VDb::Query query(connection);
            query.prepare_named_query("init-request-id").exec(VDb::ExecPolicy::RunTwiceSafe);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to initialize the request ID in the database: {}",
                 place_and_reason(counter_place(connection), e));
            return false;
        }
        m_row = true;
    }

    // The stored value ends the last block reserved, whatever was handed out of it: ids go on from
    // there, never back.
    const unsigned int end = advance(next, BlockSize);
    QSet<unsigned int> stored;
    // One unit, which a lost connection ends as a whole; it sets the value outright and reads, so
    // it is run again as a whole.
    for (int attempt = 1;; ++attempt) {
        try {
            stored = reserve(connection, next, end);
            break;
        } catch (const VDb::Retryable& e) {
            if (attempt >= k_start_attempts) {
                VLOG(VLogger::Error, "Failed to store next request ID value: {}",
                     place_and_reason(counter_place(connection), e));
                return false;
            }
            VLOG(VLogger::Warning, "Failed to store next request ID value: {}; storing it again",
                 place_and_reason(counter_place(connection), e));
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store next request ID value: {}",
                 place_and_reason(counter_place(connection), e));
            return false;
        }
    }
    if (m_blocks) {
        try {
            VDb::Connection side = m_blocks->connection(QString());
            write_block_end(side, end, end);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store next request ID value: {}", place_and_reason(m_blocks->location(), e));
            return false;
        }
    }
    m_stored_value = end;
    open(next, end, stored);
    VLOG(VLogger::Notice, "Next request ID value is {}", next);
    return true;
}

bool PhpRequest::load_request_id(VDb::Connection& connection)
{
    return read_request_id(connection) && start(connection, nullptr);
}

} // namespace KiteDB
