#pragma once
// A user event with its name and sequence number.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class UserEvent : public Base
{
public:
    UserEvent(const File::Iterator& it, Cursor& pos, Storage* storage);

    const StrRef& eventName() const { return m_eventName; }
    int32_t eventSequence() const { return m_eventSequence; }

private:
    StrRef m_eventName;
    int32_t m_eventSequence = 0;
};

} // namespace CT::Checkpoint
