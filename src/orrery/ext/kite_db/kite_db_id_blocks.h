#pragma once
// The ends of the reserved request-id blocks on SQLite, kept in a database of their own beside the
// history's (PhpRequest::blocks_handler): one row, the end of the newest block with the value of the
// history's `{prefix}_request_id` that it was written against. Where ids resume from them is one
// rule, here alone: the daemon's start takes it, and so does the control tool's export, which must
// not link the history's storage; the control tool's drop drops the table.

#include <QString>
#include <QVariant>

namespace VDb {
class Connection;
}

namespace KiteDB {

class IdBlocks
{
public:
    // The blocks' handler beside the history's handler `history`: also the base name of its file.
    static QString handler_name(const QString& history);
    // The blocks' table, and the statement that makes it.
    static QString table();
    static QString create_table();

    // The value read from the history's table as ids may resume from it: 1 to 2147483647, 0 for
    // none usable.
    static unsigned int usable(const QVariant& stored);
    // Where ids resume, `stored` being the usable value of the history's table: the newest block's
    // end on `blocks` when it was written against `stored` and lies ahead of it (within half of the
    // circle of ids), `stored` otherwise (a value set there since, by an import or an earlier
    // release, wins; a block's end behind the value of the start that wrote it is no end of
    // its). Throws VException.
    static unsigned int resume_from(const VDb::Connection& blocks, unsigned int stored);
};

} // namespace KiteDB
