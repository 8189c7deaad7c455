/*
 * Renders the request at the root of the tree: the JSON gets method, final URL, original URI and
 * host, the text only the URI and the URL. Both read the STARTUP checkpoint, and the node is
 * complete once it has its end checkpoint too.
 */
#include "ct_node_startup.h"

#include "ct_cp_startup.h"

namespace CT::Node {

// No parent id is taken: the root is built with -1, the value Storage::parentId() gives for an
// empty stack.
Startup::Startup(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id)
    : Base(Kind::Startup, std::move(checkpoint), baseTime, baseMemory, id, -1)
{
}

bool Startup::isComplete() const
{
    return hasBothCheckpoints();
}

bool Startup::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::Startup*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    insertText(o, QStringLiteral("method"), start->method());
    insertText(o, QStringLiteral("url"), start->finalUrl());
    insertText(o, QStringLiteral("orig_uri"), start->origUri());
    insertText(o, QStringLiteral("host"), start->host());
    return true;
}

bool Startup::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::Startup*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    s += QStringLiteral("REQUEST STARTUP: REQUEST: %1, URL: %2")
             .arg(start->origUri().toQString(), start->finalUrl().toQString());
    return true;
}

} // namespace CT::Node
