#pragma once
// The wall clock of the session plug-in, replaceable so that expiry and throttling can be driven
// by hand.

// moc cannot read the standard headers that the time types pull in.
#ifndef Q_MOC_RUN
#include <VTime.h>
#endif
#include <functional>

namespace Session {

using Clock = std::function<VTime::Timestamp()>;

inline Clock system_clock()
{
    return [] { return VTime::now(); };
}

} // namespace Session
