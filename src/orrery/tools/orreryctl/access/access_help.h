#pragma once
// The help texts of the access commands: {0} the program name, {1} the module name, {2} the
// command name.

namespace OrreryCtl {

extern const char* const GROUP_HELP;
extern const char* const SERVICE_HELP;
extern const char* const USER_HELP;

} // namespace OrreryCtl
