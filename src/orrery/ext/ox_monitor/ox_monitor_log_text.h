#pragma once
// Outside texts of monitoring made fit for a log line: names from the rules and the nodes.

#include <QString>

#include <cstddef>
#include <string>

namespace Monitor {

// Names come from the rules JSON that users edit and from the nodes: this much of one is logged.
inline constexpr std::size_t NameLogMax = 128;

// A rule or event name, escaped and cut short.
std::string name_for_log(const QString& name);

} // namespace Monitor
