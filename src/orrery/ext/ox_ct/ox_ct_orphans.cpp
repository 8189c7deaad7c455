#include "ox_ct_orphans.h"

#include "ox_ct_args.h"
#include "ox_ct_trace_files.h"

#include "ct_checkpoint.h"
#include "ct_cp_startup.h"
#include "ct_file.h"
#include "ct_storage.h"

#include <ox_utils.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <VLogger.h>

#include <algorithm>
#include <optional>

namespace CT {

namespace {

constexpr qsizetype k_header_size = 36;

uint32_t bigEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

// The request id of "<id>.dump" and "<id>.dump.part"; none for any other name, and for ids that no
// request has (request ids are 32-bit and never 0).
std::optional<quint64> idOf(QString name, bool* part)
{
    *part = name.endsWith(QLatin1String(".part"));
    if (*part)
        name.chop(5);
    if (!name.endsWith(QLatin1String(".dump")))
        return std::nullopt;
    name.chop(5);
    bool ok = false;
    const quint64 id = name.toULongLong(&ok);
    if (!ok || id == 0 || id > 0xFFFFFFFFu || name != QString::number(id))
        return std::nullopt;
    return id;
}

// The file as its header describes it: the size it declares (36 and both parts; the file's size
// without a header), its PHP API version, and whether the file is exactly that long.
struct Described {
    qint64 size = 0;
    qint64 php_api = 0;
    bool whole = false;
};

Described describe(const QString& path)
{
    Described d;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return d;
    d.size = file.size();
    const QByteArray head = file.read(k_header_size);
    if (head.size() != k_header_size || !head.startsWith("CT"))
        return d;
    const qint64 declared = k_header_size + bigEndian32(head.constData() + 12) + bigEndian32(head.constData() + 16);
    d.whole = declared == d.size;
    d.size = declared;
    d.php_api = bigEndian32(head.constData() + 8);
    return d;
}

void removeUnfinished(const QString& path, const char* why)
{
    if (QFile::remove(path))
        VLOG(VLogger::Warning, "Removed the Code Trace dump file {}: {}", Orrery::log_text(path), why);
}

} // namespace

QList<Orphans::Found> Orphans::find(const Args& args, const QSet<quint64>& catalogued)
{
    QList<Found> found;
    if (args.path.isEmpty())
        return found;
    // A whole "<id>.dump.part" is the newer dump of its id: it takes the place of a "<id>.dump"
    // that no row names.
    QHash<quint64, Found> by_id;
    const QFileInfoList entries = QDir(args.path).entryInfoList(
        {QStringLiteral("*.dump"), QStringLiteral("*.dump.part")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        bool part = false;
        const std::optional<quint64> id = idOf(entry.fileName(), &part);
        if (!id)
            continue;
        const QString path = entry.filePath();
        if (!part && catalogued.contains(*id))
            continue;
        const Described d = describe(path);
        if (part && catalogued.contains(*id)) {
            removeUnfinished(path, "a trace with this ID is stored");
            continue;
        }
        if (part && !d.whole) {
            removeUnfinished(path, "its upload was cut short");
            continue;
        }
        if (!part && by_id.contains(*id))
            continue;
        const QString name = args.dumpPath(*id);
        by_id.insert(*id, Found{metaOf(path, *id), DumpFile{name, part ? path : name, d.size, 3, d.php_api}});
    }
    found = by_id.values();
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.meta.request_id < b.meta.request_id; });
    return found;
}

RequestMeta Orphans::metaOf(const QString& path, quint64 request_id)
{
    RequestMeta meta;
    meta.request_id = request_id;
    meta.start_seconds = QFileInfo(path).lastModified().toSecsSinceEpoch();
    // The node and, without a start record, the URL are unknown: empty, in columns that hold no null.
    meta.target = meta.node_name = QStringLiteral("");
    // Only the first record is read: mapped, the rest of a big dump is never loaded.
    File file(path);
    if (!file.map())
        return meta;
    Storage storage;
    File::Iterator it(file);
    if (!it.next() || it.type() != Checkpoint::STARTUP)
        return meta;
    const std::shared_ptr<Checkpoint::Base> record = Checkpoint::create(it, &storage);
    const auto* start = dynamic_cast<const Checkpoint::Startup*>(record.get());
    if (!start)
        return meta;
    if (start->hasTimestamp()) {
        meta.start_seconds = start->seconds();
        meta.start_nanoseconds = start->nanoseconds();
    }
    if (start->method().hasText())
        meta.method = start->method().plainText();
    if (start->finalUrl().hasText())
        meta.target = start->finalUrl().plainText();
    else if (start->origUri().hasText())
        meta.target = start->origUri().plainText();
    return meta;
}

} // namespace CT
