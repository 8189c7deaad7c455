#pragma once
// The statements of the control tool on the user database; "?" placeholders are bound by position.

#include <vdbhandler.h>

namespace OrreryCtl {

extern const VDb::NamedStatement access_statements[];

} // namespace OrreryCtl
