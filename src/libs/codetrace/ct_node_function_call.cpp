/*
 * Renders one function or method call from its opening checkpoint and, once it has ended, from the
 * return or exception checkpoint that closed it. The concrete checkpoint types are found by
 * dynamic_cast at output time, so a start of another type, or one without a function entry, makes
 * both toJson() and toString() return false.
 */
#include "ct_node_function_call.h"

#include "ct_class_entry.h"
#include "ct_cp_function_call.h"
#include "ct_cp_function_exception.h"
#include "ct_cp_function_return.h"
#include "ct_function.h"

#include <QJsonArray>

namespace CT::Node {

namespace {

constexpr uint8_t UserFunction = 2;

Kind kindOf(const Base::CheckpointPtr& checkpoint)
{
    return checkpoint && checkpoint->type() == Checkpoint::METHOD_CALL ? Kind::MethodCall : Kind::FunctionCall;
}

} // namespace

// The pointer is copied, not moved, into the base: the arguments have no fixed order of
// evaluation, so a move could empty it before kindOf() looks at its type.
FunctionCall::FunctionCall(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(kindOf(checkpoint), checkpoint, baseTime, baseMemory, id, parentId)
{
}

bool FunctionCall::isComplete() const
{
    return hasBothCheckpoints();
}

bool FunctionCall::toJson(QJsonObject& o) const
{
    // Runs first because it fills the members common to all kinds.
    if (!Base::toJson(o))
        return false;
    const auto* call = dynamic_cast<const Checkpoint::FunctionCall*>(startCheckpoint().get());
    if (call == nullptr || !call->function())
        return false;
    const Checkpoint::Function& function = *call->function();
    o.insert(QStringLiteral("function"), function.id());
    if (call->thisValue() != nullptr)
        o.insert(QStringLiteral("this"), call->thisValue()->toJson());
    o.insert(QStringLiteral("arg_count"), qint64(call->argCount()));
    if (call->argCount() != 0) {
        QJsonArray args;
        for (const Value& arg : call->args())
            args.append(arg.toJson());
        o.insert(QStringLiteral("args"), args);
    }
    // Null while the call is open. Both casts below then give null, so neither "return" nor
    // "exception" is written.
    const Checkpoint::Base* end = endCheckpoint().get();
    if (const auto* returned = dynamic_cast<const Checkpoint::FunctionReturn*>(end)) {
        if (!function.isCtorOrDtor())
            o.insert(QStringLiteral("return"), returned->returnValue().toJson());
    } else if (const auto* thrown = dynamic_cast<const Checkpoint::FunctionException*>(end)) {
        o.insert(QStringLiteral("exception"), thrown->exception().toJson());
    }
    return true;
}

bool FunctionCall::toString(QString& s) const
{
    const auto* call = dynamic_cast<const Checkpoint::FunctionCall*>(startCheckpoint().get());
    if (call == nullptr || !call->function())
        return false;
    const Checkpoint::Function& function = *call->function();
    // Only functions of type 2, declared in a script, go unmarked: a method run of class Job
    // prints as "Job::run(" for type 2 and as "*Job::run(" for other types.
    const QString prefix = function.type() == UserFunction ? QString() : QStringLiteral("*");
    // The names go into one arg() call, which replaces the markers in a single pass, so a "%1"
    // inside a name is not taken for a marker.
    if (function.classEntry())
        s += QStringLiteral("%1%2::%3(")
                 .arg(prefix, function.classEntry()->name().toQString(), function.name().toQString());
    else
        s += QStringLiteral("%1%2(").arg(prefix, function.name().toQString());
    bool first = true;
    for (const Value& arg : call->args()) {
        s += QStringLiteral("%1%2").arg(first ? QString() : QStringLiteral(", "), arg.toDisplayString(true));
        first = false;
    }
    s += QLatin1Char(')');
    const Checkpoint::Base* end = endCheckpoint().get();
    if (const auto* returned = dynamic_cast<const Checkpoint::FunctionReturn*>(end)) {
        // An undefined value adds nothing to the text, whereas toJson() still writes its "return"
        // member.
        if (!function.isCtorOrDtor() && returned->returnValue().type() != Value::Undef)
            s += QStringLiteral(" Returned: %1").arg(returned->returnValue().toDisplayString(true));
    } else if (const auto* thrown = dynamic_cast<const Checkpoint::FunctionException*>(end)) {
        if (thrown->exception().type() != Value::Undef)
            s += QStringLiteral(" Threw: %1").arg(thrown->exception().toDisplayString(true));
    }
    return true;
}

} // namespace CT::Node
