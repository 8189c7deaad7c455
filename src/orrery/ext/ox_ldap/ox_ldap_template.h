#pragma once
// The directives' templates with their placeholders "{user}" and "{user_dn}", and the escaping
// that keeps a login name from changing what a filter or a DN means.

#include <QHash>
#include <QString>

namespace VLdap {

// Where an expanded template goes, which decides how values are escaped.
enum class TemplateKind {
    // A DN (bind DN, search base): values escaped as DN attribute values (RFC 4514), except a
    // DN from the directory ("{user_dn}"), and a value that makes up the whole template: the
    // user then names the whole identity, which the server checks against the password.
    Dn,
    // A search filter: every value escaped as an assertion value (RFC 4515).
    Filter,
    // An attribute name: values inserted as they are.
    Plain,
};

// Replaces every "{name}" by the value that `vars` holds for the name (nothing for a name it does
// not hold); a "{" without a closing "}" drops the rest of the template.
QString expand(const QString& text, const QHash<QString, QString>& vars, TemplateKind kind);

// "*", "(", ")", "\" and NUL as "\2a", "\28", "\29", "\5c" and "\00".
QString escape_filter_value(const QString& value);
// ",", "+", "\"", "\\", "<", ">", ";", "=" with a backslash, a leading blank or "#" and a
// trailing blank with a backslash, NUL as "\00".
QString escape_dn_value(const QString& value);

} // namespace VLdap
