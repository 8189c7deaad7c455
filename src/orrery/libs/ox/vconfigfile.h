#pragma once
// The daemon's configuration file: directives with one or more values, includes, variables,
// quotes and the application prefix. Loaded once, then only read.

#include "ox_export.h"
#include "vexception.h"

#include <QList>
#include <QMultiHash>
#include <QString>

#include <VTime.h>
#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace VornPHPX {

class OX_EXPORT ConfigFile
{
public:
    enum class TimeUnit { Milliseconds = 0, Seconds = 1, Minutes = 2, Hours = 3, Days = 4 };

    ConfigFile(const QString& path, const QString& application);
    ConfigFile(const ConfigFile& parent, const QString& path);

    static ConfigFile load(const QString& path, const QString& application);
    static ConfigFile load(const ConfigFile& parent, const QString& path);

    void load();
    void process_directive(const QString& line);
    void include_file(QString path);
    void add_value(const QString& key, const QString& value);
    void merge(const ConfigFile& other);

    void set_file_name(const QString& path);
    bool test_recursion(const QString& canonical) const;
    bool is_var(const QString& value, QString& name, std::optional<QString>& def) const;
    std::optional<QString> get_var(const QString& name, const std::optional<QString>& def) const;
    QString unescaped(const QString& value) const;

    QString get_value(const QString& key, const QString& def) const
    {
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? def : it.value();
    }

    std::optional<QString> opt_value(const QString& key) const
    {
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? std::nullopt : std::optional<QString>(it.value());
    }

    // In the order the values were added.
    QList<QString> get_values(const QString& key) const
    {
        QList<QString> list = m_values.values(key);
        std::reverse(list.begin(), list.end());
        return list;
    }

    template <typename T> T value(const QString& key, const T& def) const;

    // The one reader of integer directives: from `low` to `high`; `def` when absent. Anything else,
    // an empty value included, throws a text with the value as written and the range.
    int int_value(const QString& key, int def, int low, int high) const;
    // A duration directive from `low` to `high`: an integer written as int_value takes it, then
    // optionally its unit (ms, s, m, h or d; `unit` without one). Anything else throws a text with
    // the value as written and the range.
    VTime::Duration duration_value(const QString& key, TimeUnit unit, const VTime::Duration& def,
                                   const VTime::Duration& low, const VTime::Duration& high) const;
    // The one way a directive's integer is written: decimal digits, with '-' in front of a negative
    // number; no '+', no blanks and no leading zero, which some would read as octal.
    static std::optional<qint64> parse_integer(const QString& text);

    VTime::Duration get_duration(const QString& key, TimeUnit default_unit, const VTime::Duration& def) const;
    static QString fmt_duration(const VTime::Duration& d);

    // Whether a directive holds a secret (password or "psw", passphrase, secret, token hash) that must be
    // masked wherever directives are logged or printed.
    static bool is_secret(const QString& key);

    const QString& filePath() const { return m_filePath; }
    const QString& fileName() const { return m_fileName; }
    const QString& directory() const { return m_directory; }
    const std::optional<QString>& prefix() const { return m_prefix; }
    int lineNumber() const { return m_lineNumber; }
    const QMultiHash<QString, QString>& values() const { return m_values; }

private:
    std::optional<QString> effectivePrefix() const;
    [[noreturn]] static void invalidValue(const QString& value, const QString& key);

    const ConfigFile* m_parent = nullptr;
    QString m_fileName;
    QString m_directory;
    QString m_filePath;
    QString m_canonicalPath;
    std::optional<QString> m_prefix;
    int m_lineNumber = 0;
    QMultiHash<QString, QString> m_values;
};

template <> inline QString ConfigFile::value<QString>(const QString& key, const QString& def) const
{
    return get_value(key, def);
}

// Any int: past one it is refused as written, not clamped into a number nobody wrote.
template <> inline int ConfigFile::value<int>(const QString& key, const int& def) const
{
    return int_value(key, def, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

template <> inline bool ConfigFile::value<bool>(const QString& key, const bool& def) const
{
    const auto v = opt_value(key);
    if (!v)
        return def;
    if (*v == QLatin1String("1") || v->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        v->compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
        v->compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return true;
    if (*v == QLatin1String("0") || v->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
        v->compare(QLatin1String("no"), Qt::CaseInsensitive) == 0 ||
        v->compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return false;
    invalidValue(*v, key);
}

} // namespace VornPHPX
