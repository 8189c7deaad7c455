#pragma once
// Bulk transfer with PostgreSQL's COPY in text form, straight through libpq on the connection's
// own session (so inside its transaction and savepoints).
//
// CopyIn loads rows with COPY ... FROM STDIN: one round trip for a whole batch of rows, where an
// INSERT costs one per statement and Qt's binding per value. Rows are built in a buffer field by
// field from the values a Query would bind; the server's error, when the copy fails, is thrown as
// Exception and leaves the transaction failed as any statement does.
//
// CopyOut reads the rows of a query with COPY (...) TO STDOUT: one line of text per row, with no
// value made of each field on the way.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QString>
#include <QVariant>

#include <string>
#include <string_view>

struct pg_conn;

namespace VDb {

class VDB_EXPORT CopyIn
{
public:
    // True when `handle` is a PostgreSQL connection that this library can copy into.
    static bool available(const Connection& handle);

    // Appends one field: NULL for a null value, t/f, decimal numbers, UTF-8 text with COPY's
    // escapes, bytes in bytea's hex form. Fields are separated by a tab.
    void add(const QVariant& value);
    // Ends the row being built.
    void end_row();

    qsizetype rows() const { return m_rows; }
    // Sends the rows built so far into `target` ("table (column, ...)") and empties the buffer.
    // Throws Exception with the server's error.
    void send(const Connection& handle, const QString& target);

private:
    std::string m_buffer;
    qsizetype m_rows = 0;
    bool m_row_started = false;
};

class VDB_EXPORT CopyOut
{
public:
    // Starts copying the rows of `select`. Throws Exception with the server's error.
    CopyOut(const Connection& handle, const QString& select);
    // Ends a copy not read to its end, reading what is left of it.
    ~CopyOut();
    CopyOut(const CopyOut&) = delete;
    CopyOut& operator=(const CopyOut&) = delete;

    // The next row, fields separated by tabs, without its line end; the view lasts until the
    // next call. False after the last row. Throws Exception when the server fails the query.
    bool next(std::string_view& row);

    // One field of a row back to its bytes: COPY's backslash escapes undone; false for NULL.
    static bool unescape(std::string_view field, std::string& bytes);

private:
    void release();
    void finish();

    pg_conn* m_conn = nullptr;
    char* m_row = nullptr;
    bool m_done = false;
};

} // namespace VDb
