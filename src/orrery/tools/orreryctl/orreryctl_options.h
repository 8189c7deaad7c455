#pragma once
// The option matchers of every command parser. They test the first argument only. Results: 256 not
// matched (nothing consumed), 257 matched and consumed (with its value when one was asked for),
// 1 matched but the value is missing: "Option '{}' requires a value" is written and the caller
// stops with 256.

#include "orreryctl_handler.h"

#include <QString>
#include <QStringList>

namespace OrreryCtl {

inline constexpr Result OPTION_NOT_MATCHED = 256;
inline constexpr Result OPTION_MATCHED = 257;
inline constexpr Result OPTION_MISSING_VALUE = 1;

// With a null value target it matches a flag.
Result match_option(QStringList& args, const QString& long_name, const QString& short_name, QString* value);
Result match_option_value(QStringList& args, const QString& long_name, const QString& short_name, QString* value);
// An option with a single name.
Result match_flag(QStringList& args, const QString& name, QString* value);

} // namespace OrreryCtl
