/*
 * Settles where request ids resume on SQLite, and names the handler and table that keep the newest
 * block's end. The history's value passes through `usable` first; `resume_from` then replaces it
 * with the block's end only if that row fits it.
 */
#include "kite_db_id_blocks.h"

#include <vdb.h>

#include <limits>

namespace KiteDB {

namespace {

constexpr unsigned int k_max_id = unsigned(std::numeric_limits<int>::max());

} // namespace

QString IdBlocks::handler_name(const QString& history)
{
    return history + QStringLiteral("_ids");
}

QString IdBlocks::table()
{
    return QStringLiteral("request_id_blocks");
}

QString IdBlocks::create_table()
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER NOT NULL PRIMARY KEY, request_id INTEGER NOT NULL, "
                          "stored INTEGER NOT NULL)")
        .arg(table());
}

unsigned int IdBlocks::usable(const QVariant& stored)
{
    bool ok = false;
    const uint value = stored.toUInt(&ok);
    return ok && value <= k_max_id ? value : 0;
}

unsigned int IdBlocks::resume_from(const VDb::Connection& blocks, unsigned int stored)
{
    // Without a usable history value there is nothing to check a block's end against, so 0 goes
    // back unread.
    if (stored == 0)
        return stored;
    VDb::Query query(blocks);
    query.exec(QStringLiteral("SELECT request_id, stored FROM %1 WHERE id=1").arg(table()));
    if (!query.next())
        return stored;
    bool ok = false, against = false;
    const uint end = query.value(0).toUInt(&ok);
    const uint written_against = query.value(1).toUInt(&against);
    if (!ok || !against || end == 0 || end > k_max_id || written_against != stored)
        return stored;
    // Blocks are written after the start's and go on from it: how far `end` lies ahead of it.
    const qint64 ahead = (qint64(end) - qint64(stored) + k_max_id) % k_max_id;
    // After a wrap, `stored` 2147483600 and `end` 5 give 52, so 5 is taken; `stored` 1000 and
    // `end` 900 give 2147483547, so 1000 stays.
    return ahead < qint64(k_max_id / 2) ? end : stored;
}

} // namespace KiteDB
