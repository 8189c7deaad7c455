/*
 * Expands templates in one pass from left to right and inserts the values in the form that their
 * destination calls for. Inserted values are not scanned again, so a login name that holds
 * "{user_dn}" stays text. The template's own characters are copied as they are.
 */
#include "ox_ldap_template.h"

namespace VLdap {

namespace {

const QString k_user_dn = QStringLiteral("user_dn");

QString escaped(const QString& value, const QString& name, bool alone, TemplateKind kind)
{
    switch (kind) {
    case TemplateKind::Filter: return escape_filter_value(value);
    case TemplateKind::Dn: return alone || name == k_user_dn ? value : escape_dn_value(value);
    case TemplateKind::Plain: break;
    }
    return value;
}

} // namespace

QString expand(const QString& text, const QHash<QString, QString>& vars, TemplateKind kind)
{
    QString result;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), at);
        if (open < 0) {
            result += QStringView(text).mid(at);
            break;
        }
        result += QStringView(text).mid(at, open - at);
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0)
            break;
        const QString name = text.mid(open + 1, close - open - 1);
        // In "uid={user},ou=x" the value "a,b" goes in as "a\,b". In "{user}", open is 0 and close
        // is 5 of size 6, so the value is the whole DN and goes in unescaped.
        const bool alone = open == 0 && close == text.size() - 1;
        result += escaped(vars.value(name), name, alone, kind);
        at = close + 1;
    }
    return result;
}

QString escape_filter_value(const QString& value)
{
    QString result;
    result.reserve(value.size());
    for (const QChar c : value) {
        // Each input character is looked at once, so an added backslash is not escaped again: "j*"
        // gives "j\2a".
        switch (c.unicode()) {
        case '*': result += QLatin1String("\\2a"); break;
        case '(': result += QLatin1String("\\28"); break;
        case ')': result += QLatin1String("\\29"); break;
        case '\\': result += QLatin1String("\\5c"); break;
        case 0: result += QLatin1String("\\00"); break;
        default: result += c;
        }
    }
    return result;
}

QString escape_dn_value(const QString& value)
{
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        switch (c.unicode()) {
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
        case '=':
            result += QLatin1Char('\\');
            result += c;
            break;
        case 0: result += QLatin1String("\\00"); break;
        case ' ':
        case '#':
            if (i == 0 || (c == QLatin1Char(' ') && i == value.size() - 1))
                result += QLatin1Char('\\');
            result += c;
            break;
        default: result += c;
        }
    }
    return result;
}

} // namespace VLdap
