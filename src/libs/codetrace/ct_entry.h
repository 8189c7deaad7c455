#pragma once
// What class and function entries of ADD DATA have in common: the type, the name, the flags and,
// for a class or function declared in a PHP script (type 2), its file and line.

#include "ct_cursor.h"
#include "ct_file.h"
#include "ct_strref.h"

#include <QJsonObject>

#include <cstdint>

class QTextStream;

namespace CT::Checkpoint {

class Entry
{
public:
    static constexpr uint8_t ScriptType = 2;

    bool isValid() const { return m_valid; }
    int32_t id() const { return m_id; }
    const char* location() const { return m_location; }
    uint8_t type() const { return m_type; }
    const StrRef& name() const { return m_name; }
    uint32_t flags() const { return m_flags; }
    const StrRef& filename() const { return m_filename; }
    uint32_t lineno() const { return m_lineno; }

protected:
    Entry(int32_t id, const char* location) : m_id(id), m_location(location) {}

    // Reads the type and the name and leaves the cursor at offset 16; a failed cursor when the
    // entry, with its file and line for a script entry, does not fit in ADD DATA.
    Cursor readHead(const File::Iterator& it, size_t scriptSize, size_t otherSize);
    // Reads the file and line of a script entry: four bytes of padding, the reference, the line.
    void readFile(const File::Iterator& it, Cursor& pos);
    // The first lines of the print: the label with the location, then the type and the name.
    void printHead(QTextStream& out, const char* indent, const char* label) const;
    void printFile(QTextStream& out, const char* indent) const;
    // "name", "id" and, for a script entry with a file name, "filename" and "line_no".
    QJsonObject jsonHead() const;

    bool m_valid = false;
    int32_t m_id;
    const char* m_location;
    uint8_t m_type = 0;
    StrRef m_name{nullptr, 0, -1};
    uint32_t m_flags = 0;
    StrRef m_filename;
    uint32_t m_lineno = 0;

private:
    bool hasFile() const { return m_type == ScriptType && m_filename.hasText(); }
};

} // namespace CT::Checkpoint
