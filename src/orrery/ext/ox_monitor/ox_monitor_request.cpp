/*
 * Keeps the start data of one PHP request together with the superglobal records that arrive for
 * it, and offers them to a reader in two forms. Merging stores shared handles in order of arrival
 * and converts nothing. A reader can first try superglobal_arrays(), which gives views into the
 * kept records, and on false call superglobal_table(), which builds converted copies and lets the
 * later of two equal names win. Both skip entries whose name is not a string or whose value is not
 * an array, so they agree on what counts as a superglobal.
 */
#include "ox_monitor_request.h"

#include <QSet>

#include <algorithm>
#include <string>
#include <string_view>

namespace Monitor {

namespace {

using orrery::data::php::VVal;
using VValData = orrery::data::php::detail::VVal;

// Null for a null handle as well as for another kind of value, so callers test one pointer. It
// points into the value and is good only while the record lives.
const std::string* string_of(const VVal& value)
{
    return value.isNull() ? nullptr : std::get_if<std::string>(&value->value);
}

// Callers use std::get<VornArray> on the strength of this answer; it would throw if the stored
// alternative were another.
bool is_array(const VVal& value)
{
    return !value.isNull() && value.kind() == VValData::KindArray;
}

// Invalid UTF-8 becomes replacement characters, so different bytes can give the same text;
// distinct_texts() therefore turns such names down.
QString text_of(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// A variable's value by its kind; kinds without a column of their own (arrays, objects, resources,
// time stamps, undefined) are kept as null, so that the variable is still listed.
VVariant variant_of(const VVal& value)
{
    if (value.isNull())
        return VVariant::null();
    switch (value.kind()) {
    case VValData::KindBool:
        return VVariant(VVariant::Value(std::get<bool>(value->value)));
    case VValData::KindInteger:
        return VVariant(VVariant::Value(std::get<int64_t>(value->value)));
    case VValData::KindDouble:
        return VVariant(VVariant::Value(std::get<double>(value->value)));
    case VValData::KindString: {
        const std::string& text = std::get<std::string>(value->value);
        return VVariant(text.data(), text.size());
    }
    case VValData::KindJson:
        return VVariant::json(std::get<QByteArray>(value->value).toStdString());
    default:
        return VVariant::null();
    }
}

// The names of the superglobals that a record replaces.
QSet<QString> array_names(const orrery::data::php::Superglobals& record)
{
    QSet<QString> names;
    for (const auto& [key, value] : record->variables)
        if (const std::string* name = string_of(key); name && is_array(value))
            names.insert(text_of(*name));
    return names;
}

// Whether the names are valid UTF-8 and distinct: then their texts are distinct too. Sorts them.
bool distinct_texts(std::vector<std::string_view>& names)
{
    for (const std::string_view name : names) {
        if (!QByteArrayView(name.data(), qsizetype(name.size())).isValidUtf8())
            return false;
    }
    // Sorting brings equal names together: "a", "b", "a" becomes "a", "a", "b" and the answer is
    // false. An empty list passes.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

} // namespace

Request::Request(const orrery::data::php::RInit& rinit)
    : request_id(rinit->request_id), time(rinit->time), php_major_version(int32_t(rinit->php_version.major)),
      php_minor_version(int32_t(rinit->php_version.minor)), php_release(int32_t(rinit->php_version.release)),
      method(rinit->method), url(rinit->target), node_name(rinit->node_name), pid(rinit->pid)
{
    if (rinit->traceparent) {
        const QByteArray& text = *rinit->traceparent;
        trace_context.emplace(std::string_view(text.constData(), std::size_t(text.size())));
    }
}

void Request::merge_superglobals(const orrery::data::php::Superglobals& record)
{
    // The readers dereference every kept record, so a null one must not enter the list.
    if (record.isNull())
        return;
    // The usual request sends its superglobals once: nothing to compare with.
    if (m_superglobal_records.isEmpty()) {
        m_superglobal_records.append(record);
        return;
    }
    // An older record goes only if the new one names all its superglobals. After a record with
    // _GET and _POST, one with _GET alone leaves it in place, while one with both drops it. An
    // older record naming no superglobal goes too, since all_of is true for an empty set.
    const QSet<QString> names = array_names(record);
    m_superglobal_records.removeIf([&names](const orrery::data::php::Superglobals& older) {
        const QSet<QString> replaced = array_names(older);
        return std::all_of(replaced.cbegin(), replaced.cend(), [&names](const QString& name) { return names.contains(name); });
    });
    // Appended after the removal, or the record would match its own names and be dropped. Last
    // place also makes it win in superglobal_table().
    m_superglobal_records.append(record);
}

Request::SuperglobalTable Request::superglobal_table() const
{
    SuperglobalTable table = superglobals;
    for (const orrery::data::php::Superglobals& record : m_superglobal_records) {
        for (const auto& [key, value] : record->variables) {
            const std::string* name = string_of(key);
            if (!name || !is_array(value))
                continue;
            // A superglobal sent again keeps only its latest variables.
            Variables& variables = table[text_of(*name)];
            variables.clear();
            const orrery::data::php::VornArray& array = std::get<orrery::data::php::VornArray>(value->value);
            // Sized once: a table grown variable by variable reallocates several times.
            variables.reserve(qsizetype(array.size()));
            for (const auto& [var_key, var_value] : array) {
                // insert() replaces, so of two variables with the same name in one array the later
                // stays.
                if (const std::string* var_name = string_of(var_key))
                    variables.insert(text_of(*var_name), variant_of(var_value));
            }
        }
    }
    return table;
}

// The views stay good only while the request lives and no merge drops their record. After false,
// `arrays` may still hold entries that must not be used.
bool Request::superglobal_arrays(std::vector<SuperglobalArray>& arrays, std::vector<std::string_view>& names) const
{
    arrays.clear();
    if (!superglobals.isEmpty())
        return false;
    for (const orrery::data::php::Superglobals& record : m_superglobal_records) {
        for (const auto& [key, value] : record->variables) {
            if (const std::string* name = string_of(key); name && is_array(value))
                arrays.push_back({*name, &std::get<orrery::data::php::VornArray>(value->value)});
        }
    }
    names.clear();
    for (const SuperglobalArray& array : arrays)
        names.push_back(array.name);
    // A superglobal present in two kept records repeats here; choosing between them is left to the
    // table.
    if (!distinct_texts(names))
        return false;
    // Checked array by array, because the same variable name in two superglobals is no conflict.
    for (const SuperglobalArray& array : arrays) {
        names.clear();
        for (const auto& [var_key, var_value] : *array.variables) {
            if (const std::string* var_name = string_of(var_key))
                names.push_back(*var_name);
        }
        if (!distinct_texts(names))
            return false;
    }
    return true;
}

} // namespace Monitor
