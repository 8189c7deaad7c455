#include "vconfigfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <VLogger.h>
#include <cstring>
#include <limits>

namespace VornPHPX {

namespace {

// Built once: the patterns are fixed and matching is read-only.
const QRegularExpression& varPattern()
{
    static const QRegularExpression re(QStringLiteral("^\\$\\{([a-zA-Z_][a-zA-Z0-9_.]*)(:-(.*))?\\}$"));
    return re;
}

const QRegularExpression& durationPattern()
{
    // [0-9] rather than \d: Qt's engine would also take digits of other scripts.
    static const QRegularExpression re(QStringLiteral("^([0-9]+)\\s*(ms|[smhd])?$"));
    return re;
}

} // namespace

ConfigFile::ConfigFile(const QString& path, const QString& application)
{
    if (!application.isEmpty())
        m_prefix = QStringLiteral("%1.").arg(application);
    set_file_name(path);
}

ConfigFile::ConfigFile(const ConfigFile& parent, const QString& path) : m_parent(&parent)
{
    set_file_name(path);
}

ConfigFile ConfigFile::load(const QString& path, const QString& application)
{
    try {
        ConfigFile file(path, application);
        file.load();
        return file;
    } catch (const VException& e) {
        throw VException(fmt::format("Failed to load '{}':\n\t{}", path, e.what()));
    }
}

ConfigFile ConfigFile::load(const ConfigFile& parent, const QString& path)
{
    try {
        ConfigFile file(parent, path);
        file.load();
        return file;
    } catch (const VException& e) {
        throw VException(fmt::format("Failed to load '{}':\n\t{}", path, e.what()));
    }
}

void ConfigFile::set_file_name(const QString& path)
{
    const QFileInfo info(path);
    m_fileName = info.fileName();
    m_directory = info.path();
    m_filePath = info.filePath();
    m_canonicalPath = info.canonicalFilePath();
}

void ConfigFile::load()
{
    VLOG(VLogger::Info, "Loading configuration file {}", m_filePath);
    m_lineNumber = 0;
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw VException(fmt::format("{}", file.errorString()));

    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++m_lineNumber;
        if (line.isEmpty() || line.front() == ';' || line.front() == '#')
            continue;
        process_directive(QString::fromUtf8(line));
    }
}

void ConfigFile::process_directive(const QString& line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0)
        throw VException(fmt::format("invalid line at {}:{}", m_filePath, m_lineNumber));

    QString key = line.left(eq).trimmed();
    if (key.isEmpty())
        throw VException(fmt::format("empty key at {}:{}", m_filePath, m_lineNumber));
    QString value = line.mid(eq + 1).trimmed();

    QString name;
    std::optional<QString> def;
    if (is_var(value, name, def)) {
        const auto resolved = get_var(name, def);
        if (!resolved)
            return;
        value = *resolved;
    }
    value = unescaped(value);

    if (key == QLatin1String("include")) {
        include_file(value);
        return;
    }

    const auto prefix = effectivePrefix();
    if (prefix) {
        if (!key.startsWith(*prefix))
            return;
        key.remove(0, prefix->size());
    }
    add_value(key, value);
}

void ConfigFile::include_file(QString path)
{
    const QString written = path;
    if (QFileInfo(path).isRelative())
        path = m_directory + QLatin1Char('/') + path;

    const auto includeOne = [this](const QString& entryPath, const QString& canonical, const QString& shown) {
        if (test_recursion(canonical))
            throw VException(fmt::format("recursive include='{}' at {}:{}", shown, m_filePath, m_lineNumber));
        ConfigFile child(*this, entryPath);
        try {
            child.load();
        } catch (const VException& e) {
            throw VException(fmt::format("include='{}' at {}:{}\n\t{}", shown, m_filePath, m_lineNumber, e.what()));
        }
        merge(child);
    };

    const QFileInfo info(path);
    const QString last = info.fileName();
    if (last.contains(QLatin1Char('?')) || last.contains(QLatin1Char('*'))) {
        const QDir dir(info.path());
        QFileInfoList entries =
            dir.entryInfoList(QDir::nameFiltersFromString(last), QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
        // Plain code-unit order, whatever the locale: "A.ini" before "a.ini" before "b.ini".
        std::sort(entries.begin(), entries.end(),
                  [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
        for (const QFileInfo& entry : entries)
            includeOne(entry.filePath(), entry.canonicalFilePath(), entry.filePath());
        return;
    }

    includeOne(path, info.canonicalFilePath(), written);
}

bool ConfigFile::is_secret(const QString& key)
{
    const QString last = key.section(QLatin1Char('.'), -1);
    for (const char* word : {"password", "passphrase", "secret", "token_hash", "psw"})
        if (last.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

void ConfigFile::add_value(const QString& key, const QString& value)
{
    // Secrets never reach the log, not even at trace level.
    VLOG(VLogger::Trace, "{} = '{}'", key, is_secret(key) ? QStringLiteral("********") : value);
    m_values.insert(key, value);
}

void ConfigFile::merge(const ConfigFile& other)
{
    if (m_values.isEmpty()) {
        m_values = other.m_values;
        return;
    }
    const QList<QString> keys = other.m_values.uniqueKeys();
    for (const QString& key : keys) {
        // values() lists the newest first; inserting in that order leaves them reversed at the front.
        const QList<QString> vals = other.m_values.values(key);
        for (const QString& v : vals)
            m_values.insert(key, v);
    }
}

bool ConfigFile::test_recursion(const QString& canonical) const
{
    if (canonical.isEmpty())
        return false;
    for (const ConfigFile* p = m_parent; p; p = p->m_parent)
        if (p->m_canonicalPath == canonical)
            return true;
    return false;
}

bool ConfigFile::is_var(const QString& value, QString& name, std::optional<QString>& def) const
{
    const QRegularExpressionMatch m = varPattern().match(value);
    if (!m.hasMatch())
        return false;
    name = m.captured(1);
    const QString d = m.captured(3);
    def = d.isEmpty() ? std::nullopt : std::optional<QString>(d);
    return true;
}

std::optional<QString> ConfigFile::get_var(const QString& name, const std::optional<QString>& def) const
{
    const auto prefix = effectivePrefix();
    if (!prefix || name.startsWith(*prefix)) {
        const QString key = prefix ? name.mid(prefix->size()) : name;
        if (auto v = opt_value(key))
            return v;
        if (m_parent) {
            if (auto v = m_parent->opt_value(key))
                return v;
        }
    }

    const QByteArray env = qgetenv(name.toUtf8().constData());
    if (!env.isEmpty())
        return QString::fromUtf8(env);
    if (def)
        return def;
    return std::nullopt;
}

QString ConfigFile::unescaped(const QString& value) const
{
    if (value.isEmpty())
        return value;
    const QChar q = value.front();
    if (q != QLatin1Char('"') && q != QLatin1Char('\''))
        return value;
    if (value.size() < 2 || value.back() != q)
        throw VException(fmt::format("unterminated string literal at {}:{}", m_filePath, m_lineNumber));
    return value.mid(1, value.size() - 2);
}

VTime::Duration ConfigFile::get_duration(const QString& key, TimeUnit default_unit, const VTime::Duration& def) const
{
    const auto v = opt_value(key);
    if (!v)
        return def;

    const QRegularExpressionMatch m = durationPattern().match(*v);
    bool ok = false;
    const qlonglong n = m.hasMatch() ? m.captured(1).toLongLong(&ok, 10) : 0;
    if (!ok)
        throw VException(fmt::format("Invalid duration value '{}' for the directive '{}'", *v, key));

    const QString unit = m.captured(2);
    int64_t factor = 1;
    if (unit == QLatin1String("ms"))
        factor = 1;
    else if (unit == QLatin1String("s"))
        factor = 1000;
    else if (unit == QLatin1String("m"))
        factor = 60000;
    else if (unit == QLatin1String("h"))
        factor = 3600000;
    else if (unit == QLatin1String("d"))
        factor = 86400000;
    else {
        switch (default_unit) {
        case TimeUnit::Seconds: factor = 1000; break;
        case TimeUnit::Minutes: factor = 60000; break;
        case TimeUnit::Hours: factor = 3600000; break;
        case TimeUnit::Days: factor = 86400000; break;
        default: factor = 1; break;
        }
    }

    if (n > std::numeric_limits<int64_t>::max() / factor)
        throw VException(fmt::format("Too large duration value '{}' for the directive '{}'", *v, key));
    const int64_t ms = n * factor;
    return VTime::Duration(ms / 1000, int32_t((ms % 1000) * 1000000));
}

QString ConfigFile::fmt_duration(const VTime::Duration& d)
{
    // Nearest millisecond, halves away from zero.
    const int64_t ns = d.nsec;
    const int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
    if (ms != 0)
        return QStringLiteral("%1ms").arg(d.sec * 1000 + ms);
    if (d.sec == 0)
        return QStringLiteral("0s");
    if (d.sec % 86400 == 0)
        return QStringLiteral("%1d").arg(d.sec / 86400);
    if (d.sec % 3600 == 0)
        return QStringLiteral("%1h").arg(d.sec / 3600);
    if (d.sec % 60 == 0)
        return QStringLiteral("%1m").arg(d.sec / 60);
    return QStringLiteral("%1s").arg(d.sec);
}

std::optional<QString> ConfigFile::effectivePrefix() const
{
    for (const ConfigFile* f = this; f; f = f->m_parent)
        if (f->m_prefix)
            return f->m_prefix;
    return std::nullopt;
}

std::optional<qint64> ConfigFile::parse_integer(const QString& text)
{
    const qsizetype digits = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() == digits || (text.at(digits) == QLatin1Char('0') && text.size() > digits + 1))
        return std::nullopt;
    for (qsizetype i = digits; i < text.size(); ++i)
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return n;
}

int ConfigFile::int_value(const QString& key, int def, int low, int high) const
{
    const auto v = opt_value(key);
    if (!v)
        return def;
    const std::optional<qint64> n = parse_integer(*v);
    if (!n || *n < low || *n > high)
        throw VException(fmt::format("Invalid value '{}' for the directive '{}': an integer from {} to {} is expected",
                                     *v, key, low, high));
    return int(*n);
}

VTime::Duration ConfigFile::duration_value(const QString& key, TimeUnit unit, const VTime::Duration& def,
                                           const VTime::Duration& low, const VTime::Duration& high) const
{
    const auto v = opt_value(key);
    if (!v)
        return def;
    static const struct {
        const char* suffix;
        int64_t ms;
    } k_units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};
    static const int64_t k_bare[] = {1, 1000, 60000, 3600000, 86400000};
    QStringView number(*v);
    int64_t factor = k_bare[int(unit)];
    // "ms" before "s": the longest suffix that the text ends in.
    for (const auto& u : k_units) {
        if (v->endsWith(QLatin1String(u.suffix)) && v->size() > qsizetype(std::strlen(u.suffix))) {
            number = QStringView(*v).chopped(qsizetype(std::strlen(u.suffix)));
            factor = u.ms;
            break;
        }
    }
    const std::optional<qint64> n = parse_integer(number.toString());
    int64_t ms = 0;
    const int64_t low_ms = low.toMilliseconds();
    const int64_t high_ms = high.toMilliseconds();
    if (!n || __builtin_mul_overflow(*n, factor, &ms) || ms < low_ms || ms > high_ms)
        throw VException(fmt::format("Invalid value '{}' for the directive '{}': a duration from {} to {} is expected",
                                     *v, key, fmt_duration(low), fmt_duration(high)));
    return VTime::Duration(ms / 1000, int32_t((ms % 1000) * 1000000));
}

void ConfigFile::invalidValue(const QString& value, const QString& key)
{
    throw VException(fmt::format("Invalid value '{}' for the directive '{}'", value, key));
}

} // namespace VornPHPX
