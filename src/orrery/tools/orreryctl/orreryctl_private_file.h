#pragma once
// Every file the tool writes (database, queue, directive and rule exports) holds what only its
// caller may read: it is written whole as a new owner-only file beside the target, created
// exclusively and without following a link, and renamed over the target once every byte is on
// disk. A target that is a symbolic link or belongs to another user is refused before anything is
// written, so that nobody can plant a name that sends the data elsewhere or keep a descriptor open
// that would see it. A FIFO or a character device the caller names is written as it is, but only
// when it belongs to the caller or to root and the object opened is the one that was looked at: in
// a folder that others may write, a name can be swapped for another account's FIFO between a look
// and an open. No open waits for a reader.
//
// The folder is held open from the first look to the rename, and everything happens relative to
// it: the folder must belong to root or to the caller, nobody else may write it unless it is sticky
// (else another account could swap the new file for its own before the rename), and the way to it
// is walked one name at a time without following a link that another account could change. An account that owns a folder
// on the way (one of its own in /tmp, say) can therefore neither turn it into a link between the
// look and the rename nor have the file written into another folder.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

namespace OrreryCtl {

class PrivateFile
{
public:
    explicit PrivateFile(QString path);
    // An unfinished new file is removed; the target stays as it was.
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // Why the target may not be written ("it is a symbolic link", "it belongs to another user",
    // "its folder belongs to another user", ...); nothing when it may, a missing file included.
    // Asked before any question or write; open() decides again from its own look.
    static std::optional<QString> refusal(const QString& path);

    // Looks at the target once, then creates the new file (mode 0600, whatever the umask) or opens
    // the FIFO or device that was looked at; false with error().
    bool open();
    QFile& device() { return m_file; }
    // All of `bytes`; false with error().
    bool write(const QByteArray& bytes);
    // Flushes, syncs and renames the new file over the target; false with error(), the new file
    // removed and the target as it was.
    bool commit();

    const QString& path() const { return m_path; }
    const QString& error() const { return m_error; }

private:
    bool fail(int error_number);
    bool refuse(const QString& why);
    void discard();
    void close_folder();

    QString m_path;
    int m_folder = -1;    // the target's folder, held from the look to the rename
    QByteArray m_name;    // the target's name in it
    QByteArray m_new_name; // empty while the target itself is written
    QFile m_file;
    QString m_error;
};

} // namespace OrreryCtl
