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

unsigned int IdBlocks::usable(const QVariant& stored)
{
    bool ok = false;
    const uint value = stored.toUInt(&ok);
    return ok && value <= k_max_id ? value : 0;
}

unsigned int IdBlocks::resume_from(const VDb::Connection& blocks, unsigned int stored)
{
    if (stored == 0)
        return stored;
    VDb::Query query(blocks);
    query.exec(QStringLiteral("SELECT request_id, stored FROM request_id_blocks WHERE id=1"));
    if (!query.next())
        return stored;
    bool ok = false, against = false;
    const uint end = query.value(0).toUInt(&ok);
    const uint written_against = query.value(1).toUInt(&against);
    return ok && against && end != 0 && end <= k_max_id && written_against == stored ? end : stored;
}

} // namespace KiteDB
