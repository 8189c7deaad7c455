#pragma once
// The superglobals of a request at its end, from the set it saw at its start and the set of values
// it changed: what request history stores and the live feed sends.

#include "data/php_vval.h"
#include "ox_export.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace orrery::data::php {

struct SuperglobalVariable {
    QString key;
    VVal value;                   // at the end
    std::optional<VVal> old_value; // at the start, when the request changed the variable
};

struct SuperglobalState {
    QString name;
    QList<SuperglobalVariable> variables;
};

// One state per superglobal of `first` whose name is a string and whose value an array, in order:
// its variables with string keys (a variable that `changed` names carries the changed value and its
// first value as the old one, whether or not they differ), then the variables that only `changed`
// has. A superglobal that only `changed` has is not listed; keys of other kinds are left out.
OX_EXPORT QList<SuperglobalState> superglobals_at_end(const VornArray& first, const VornArray& changed);

} // namespace orrery::data::php
