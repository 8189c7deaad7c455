/*
 * Merges the superglobals seen at request start with those changed later into lists of final
 * values. The changed values are first indexed by name pair, then a key difference finds the
 * variables that were added, and last the start set is walked in order to join the two.
 */
#include "data/php_superglobal_state.h"

#include <QtCore/QHash>
#include <QtCore/QPair>

namespace orrery::data::php {

namespace {

using Kind = detail::VVal::Kind;

bool is_string(const VVal& value)
{
    return value.kind() == Kind::KindString;
}

// The pointer refers into `value` and is valid only as long as that value is unchanged.
const VornArray* array_of(const VVal& value)
{
    return value.kind() == Kind::KindArray ? &std::get<VornArray>(value->value) : nullptr;
}

} // namespace

QList<SuperglobalState> superglobals_at_end(const VornArray& first, const VornArray& changed)
{
    // (superglobal, variable) -> the value after the request changed it; a later pair replaces.
    QHash<QPair<QString, QString>, VVal> changed_values;
    for (const auto& [name, variables] : changed) {
        const VornArray* list = array_of(variables);
        if (!is_string(name) || !list)
            continue;
        for (const auto& [key, value] : *list) {
            if (is_string(key))
                changed_values.insert({name.as_string(), key.as_string()}, value);
        }
    }
    // Holds the entries of `changed` whose keys `first` lacks, nested ones included. From _GET {a:
    // 1} and changed _GET {a: 2, b: 3} it is _GET {b: 3}; the result lists a as 2 with old value
    // 1, then b as 3. Both handles are tested since the call dereferences them.
    const VornArray added = first.isNull() || changed.isNull() ? VornArray() : first->diff_keys(*changed);

    QList<SuperglobalState> states;
    for (const auto& [name, variables] : first) {
        const VornArray* list = array_of(variables);
        if (!is_string(name) || !list)
            continue;
        SuperglobalState state{name.as_string(), {}};
        for (const auto& [key, value] : *list) {
            if (!is_string(key))
                continue;
            const QString key_text = key.as_string();
            const auto found = changed_values.constFind({state.name, key_text});
            if (found != changed_values.cend())
                state.variables.append({key_text, found.value(), value});
            else
                state.variables.append({key_text, value, std::nullopt});
        }
        // Variables that only the changed set has: those of the first entry of the same name.
        for (const auto& [added_name, added_variables] : added) {
            if (!(added_name == name))
                continue;
            if (const VornArray* more = array_of(added_variables)) {
                for (const auto& [key, value] : *more) {
                    if (is_string(key))
                        state.variables.append({key.as_string(), value, std::nullopt});
                }
            }
            // Later entries of the same name are not added.
            break;
        }
        states.append(state);
    }
    return states;
}

} // namespace orrery::data::php
