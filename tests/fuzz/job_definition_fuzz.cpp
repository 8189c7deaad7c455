// Random bytes as the JSON of the jq namespace's definition parsers: a job definition, and a queue
// of an import file with its jobs. Every set a parser accepts goes through the job queue's own
// checks (jq_fuzz_support.h): no header that would split a request may pass, nor a secret travel
// to another target unless given in full.

#include "jq_fuzz_support.h"

#include <ox_jq_manager.h>
#include <ox_jq_session.h>

#include <ox_session.h>

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static jqfuzz::Model model;
    static JQ::Session parsers(model.args, nullptr);
    const VornPHPX::Session session(new VornPHPX::SessionData);

    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject())
        return 0;
    const QJsonObject object = document.object();
    try {
        JQ::Attributes attrs;
        parsers.parse_job_definition(session, object, attrs);
        // The parser refuses such headers itself, before any model sees them.
        if (object.contains(QStringLiteral("http_headers")) && JQ::invalid_header(attrs.value(JQ::Job::env_vars).toMap()))
            std::abort();
        model.check(attrs);
    } catch (const JQ::Exception&) {
    }
    try {
        JQ::QueueImport entry;
        parsers.parse_queue_import(session, object, entry);
        model.check(entry.attrs);
        for (const JQ::Attributes& job : entry.jobs)
            model.check(job);
    } catch (const JQ::Exception&) {
    }
    return 0;
}
