#pragma once
// A path to a claim of an ID token: a JSON Pointer ("/realm_access/roles", RFC 6901) or a dotted
// path ("realm_access.roles"), both read into the same list of reference tokens.

#include <QJsonValue>
#include <QList>
#include <QString>

namespace VornPHPX {

class JsonPtr
{
public:
    struct Token {
        QString text;
        bool is_index = false; // non-empty and decimal digits only
        int index = -1;        // the digits' value; -1 when not an index or beyond a signed 32-bit int
    };

    JsonPtr() = default;
    explicit JsonPtr(const QString& text) { set(text); }

    // Empties the path, then reads the text; an empty text gives an empty path.
    void set(const QString& text);
    // The value the path selects; an empty path selects the value itself, a path that selects nothing
    // gives JSON null.
    QJsonValue resolve(const QJsonValue& value) const;
    // JSON Pointer form ("/a~1b/c~0d"); a null text for an empty path.
    QString to_string() const;

    bool isEmpty() const { return m_tokens.isEmpty(); }
    const QList<Token>& tokens() const { return m_tokens; }

private:
    QList<Token> m_tokens;
};

} // namespace VornPHPX
