/*
 * Renders the sending of the headers: the JSON carries the response code and the status line, the
 * text is one fixed word. toString() reads no checkpoint data, so unlike toJson() it has no
 * failure path.
 */
#include "ct_node_sapi_send_headers.h"

#include "ct_cp_sapi_send_headers.h"

namespace CT::Node {

SapiSendHeaders::SapiSendHeaders(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::SapiSendHeaders, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool SapiSendHeaders::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::SapiSendHeaders*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    o.insert(QStringLiteral("code"), start->responseCode());
    insertText(o, QStringLiteral("status"), start->statusLine());
    return true;
}

bool SapiSendHeaders::toString(QString& s) const
{
    s += QStringLiteral("SEND_HEADERS");
    return true;
}

} // namespace CT::Node
