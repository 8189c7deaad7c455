#pragma once
// Dump files that a stop or a crash left in the trace folder without their catalogue row: a dump
// whose row the stop's bound gave up, or that the daemon held when it died. A whole dump is
// catalogued again at the next start, with what the dump itself tells of its request (its start
// time, method and URL; not its node nor its PHP version); an upload cut short is removed.

#include "ox_ct_db.h"
#include "ox_ct_request_meta.h"

#include <QList>
#include <QSet>

namespace CT {

class Args;

class Orphans
{
public:
    struct Found {
        RequestMeta meta;
        DumpFile file;
    };

    // The whole dumps in the folder that no row names (by the request ids `catalogued`); removes,
    // with a warning, the unfinished ones ("<id>.dump.part" shorter than its header declares, or
    // one whose id a row holds).
    static QList<Found> find(const Args& args, const QSet<quint64>& catalogued);

    // What a dump tells of its request: its id, and the time, method and URL of its start record
    // when it has one (else the file's time).
    static RequestMeta metaOf(const QString& path, quint64 request_id);
};

} // namespace CT
