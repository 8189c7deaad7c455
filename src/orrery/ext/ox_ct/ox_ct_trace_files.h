#pragma once
// The dump and JSON files of the traces: made owner-only without following a link at their name,
// and, when a path comes from the catalogue, used only inside the trace folder.

#include <QString>

class QFile;

namespace CT {

class TraceFiles
{
public:
    // Creates the file at `path` anew for writing, readable and writable by the owner only (0600),
    // and opens `file` on it. A leftover file of that name is replaced, and so is a symbolic link,
    // which is never followed. False with the reason in `error`.
    static bool create(QFile& file, const QString& path, QString* error);

    // The name under which a dump is written until the catalogue holds its row: "<path>.part".
    static QString partPath(const QString& path) { return path + QStringLiteral(".part"); }

    // Whether `path` names an entry directly inside the folder `root` (links in both folders
    // resolved) that is not itself a symbolic link.
    static bool isInside(const QString& root, const QString& path);
};

} // namespace CT
