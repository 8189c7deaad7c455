#pragma once
// The modules of the tool, in the order they register.

namespace OrreryCtl {

class App;

void add_modules(App& app);

} // namespace OrreryCtl
