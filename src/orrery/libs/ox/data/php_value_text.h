#pragma once
// The one-line text of a PHP value, as request history stores it in header lines and the live feed
// sends it: scalars as their text, containers as a placeholder without their contents.

#include "ox_export.h"
#include "php_vval.h"

#include <QtCore/QString>

namespace orrery::data::php {

// A null QString for undefined and null; "true"/"false"; decimal integers; doubles as printf's
// "%g"; strings and JSON texts as UTF-8; "<array>", "<object>", "<resource>"; a timestamp as its UTC
// time in ISO 8601 with milliseconds (rounded half up) and "Z".
OX_EXPORT QString value_text(const VVal& value);

} // namespace orrery::data::php
