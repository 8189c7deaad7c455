#pragma once
// A function call (FUNCTION_CALL) or method call (METHOD_CALL, with the object it runs on) and its
// arguments. A call whose function entry cannot be read is not valid.

#include "ct_checkpoint.h"
#include "ct_value.h"

#include <memory>
#include <optional>
#include <vector>

namespace CT::Checkpoint {

class Function;

class FunctionCall : public Base
{
public:
    FunctionCall(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const std::shared_ptr<Function>& function() const { return m_function; }
    // The object of a method call; null for a function call.
    const Value* thisValue() const { return m_thisValue ? &*m_thisValue : nullptr; }
    uint32_t argCount() const { return m_argCount; }
    const std::vector<Value>& args() const { return m_args; }

private:
    std::shared_ptr<Function> m_function;
    std::optional<Value> m_thisValue;
    uint32_t m_argCount = 0;
    std::vector<Value> m_args;
};

} // namespace CT::Checkpoint
