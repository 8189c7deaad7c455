#pragma once
// Node messages whose decode could not allocate what it needed (a bound set high, a daemon under a
// memory limit): each is answered as malformed, and warned about once per interval with the count
// of the others, so that a node sending them in a flood neither ends the daemon nor fills its log.
// Any thread.

#include <ox_rate_warning.h>

#include <string>

namespace ZMQ {

class DecodeFailures {
public:
    DecodeFailures();
    // One more message given up; `what` names it ("legacy message 24", "version-3 call").
    void note(const std::string& what);

private:
    Orrery::RateWarning m_warning;
};

} // namespace ZMQ
