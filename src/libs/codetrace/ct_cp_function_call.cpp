#include "ct_cp_function_call.h"

#include "ct_cursor.h"
#include "ct_function.h"

#include <QTextStream>
#include <QVarLengthArray>

#include <iterator>

namespace CT::Checkpoint {

FunctionCall::FunctionCall(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    const uint64_t reference = pos.u64();
    if (!pos.failed() && it.file() != nullptr)
        m_function = Function::lookup(it, it.file()->addDataPointer(reference), storage);
    if (type() == METHOD_CALL) {
        m_thisValue.emplace();
        m_thisValue->read(it, pos, storage);
    }
    m_argCount = pos.u32();
    // Every value takes at least one byte, so a hostile count ends with the payload; nothing is
    // reserved for it. The values gather on the stack and the vector is made once, of the size read.
    QVarLengthArray<Value, 8> args;
    for (uint32_t i = 0; i < m_argCount && !pos.failed(); ++i) {
        Value arg;
        if (!arg.read(it, pos, storage))
            break;
        args.append(std::move(arg));
    }
    m_args.assign(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    finish(pos);
    // No node may stand on a function that the dump does not hold.
    if (!m_function)
        invalidate();
}

QTextStream& FunctionCall::print(QTextStream& out) const
{
    Base::print(out);
    if (m_function)
        m_function->print(out);
    else
        out << "\tFUNCTION: " << static_cast<const void*>(nullptr) << "\n";
    if (m_thisValue)
        out << "\tTHIS: " << m_thisValue->toString(true) << "\n";
    out << "\tARG_COUNT: " << m_argCount << "\n";
    if (m_argCount != 0) {
        out << "\tARGS: ";
        for (size_t i = 0; i < m_args.size(); ++i)
            out << (i ? ", " : "") << m_args[i].toString(true);
        out << "\n";
    }
    return out;
}

} // namespace CT::Checkpoint
