#pragma once
// The bound on stored request data; shared with the live feed, which cuts at the same bound.

#include <ox_data_bound.h>

namespace KiteDB {

using DataBound = Orrery::DataBound;

} // namespace KiteDB
