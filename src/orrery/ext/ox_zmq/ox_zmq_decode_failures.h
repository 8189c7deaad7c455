#pragma once
// Node messages whose decode could not allocate what it needed (a bound set high, a daemon under a
// memory limit): each is answered as malformed, and the count is warned about at most once per
// interval, so that a node sending them in a flood neither ends the daemon nor fills its log.
// Worker thread only.

#include <QElapsedTimer>
#include <QtGlobal>

#include <string>

namespace ZMQ {

class DecodeFailures {
public:
    // One more message given up; `what` names it ("legacy message 24", "version-3 call").
    void note(const std::string& what);

private:
    qint64 m_unreported = 0;
    QElapsedTimer m_sinceWarning;
};

} // namespace ZMQ
