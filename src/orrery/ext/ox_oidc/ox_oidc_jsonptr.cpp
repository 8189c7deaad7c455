/*
 * Turns a claim path into a list of tokens and walks a JSON value along it. Setting a path splits
 * the text, undoes the pointer escapes and notes for each token whether it can serve as an array
 * index. Resolving only reads that list, so one path can be applied to many values.
 */
#include "ox_oidc_jsonptr.h"

#include <QJsonArray>
#include <QJsonObject>

#include <limits>

namespace VornPHPX {

namespace {

JsonPtr::Token make_token(const QString& text)
{
    JsonPtr::Token token;
    token.text = text;
    token.is_index = !text.isEmpty();
    qint64 value = 0;
    for (const QChar c : text) {
        if (!c.isDigit()) {
            token.is_index = false;
            break;
        }
        // A value past the signed 32-bit range selects nothing rather than some other element.
        if (value <= std::numeric_limits<int>::max())
            value = value * 10 + c.digitValue();
    }
    // The value stops growing once it passes 2147483647, so it fits 64 bits however many digits
    // follow. "4294967296" gives -1, where a plain cast to int would give 0.
    if (token.is_index)
        token.index = value > std::numeric_limits<int>::max() ? -1 : int(value);
    return token;
}

} // namespace

void JsonPtr::set(const QString& text)
{
    m_tokens.clear();
    if (text.isEmpty())
        return;
    if (text.startsWith(QLatin1Char('/'))) {
        for (QString part : text.mid(1).split(QLatin1Char('/'))) {
            // "~1" goes first: "~01" passes this line unchanged and becomes "~1" on the next. The
            // other order would end in "/".
            part.replace(QLatin1String("~1"), QLatin1String("/"));
            part.replace(QLatin1String("~0"), QLatin1String("~"));
            m_tokens.append(make_token(part));
        }
        return;
    }
    // Without a leading slash both signs separate, so "a.b/c" gives three tokens, and nothing is
    // unescaped; a key that holds a dot needs the pointer form.
    QString path = text;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    for (const QString& part : path.split(QLatin1Char('/')))
        m_tokens.append(make_token(part));
}

QJsonValue JsonPtr::resolve(const QJsonValue& value) const
{
    QJsonValue current = value;
    for (const Token& token : m_tokens) {
        // An object takes the token's text as the key even when it is all digits; the index counts
        // for arrays only.
        if (current.isObject()) {
            const QJsonObject object = current.toObject();
            const auto found = object.constFind(token.text);
            if (found == object.constEnd())
                return QJsonValue(QJsonValue::Null);
            current = found.value();
        } else if (current.isArray()) {
            const QJsonArray array = current.toArray();
            if (!token.is_index || token.index < 0 || token.index >= array.size())
                return QJsonValue(QJsonValue::Null);
            current = array.at(token.index);
        } else {
            return QJsonValue(QJsonValue::Null);
        }
    }
    return current;
}

QString JsonPtr::to_string() const
{
    if (m_tokens.isEmpty())
        return QString();
    QString out;
    for (const Token& token : m_tokens) {
        QString text = token.text;
        // The tilde goes first, or the one written for a slash would be escaped again: "a/b" must
        // give "a~1b", not "a~01b".
        text.replace(QLatin1Char('~'), QLatin1String("~0"));
        text.replace(QLatin1Char('/'), QLatin1String("~1"));
        out += QLatin1Char('/') + text;
    }
    return out;
}

} // namespace VornPHPX
