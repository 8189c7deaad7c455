#include "ox_utils.h"

#include <QDir>
#include <QFileInfo>

#include <VLogger.h>
#include <VUtils.h>
#include <algorithm>
#include <mutex>

namespace Orrery {

QString canonical_timezone_id(const QString& id)
{
    if (id.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("UTC");
    return id;
}

bool is_known_timezone(const QString& id)
{
    if (id.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0)
        return true;
    return QTimeZone::isTimeZoneIdAvailable(id.toUtf8());
}

QTimeZone timezone_from_id(const QString& id)
{
    if (id.isEmpty() || id.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0)
        return QTimeZone::utc();
    return QTimeZone(id.toUtf8());
}

namespace {

int offsetAt(const QTimeZone& tz, qint64 secs)
{
    return tz.offsetFromUtc(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC));
}

qint64 floorSeconds(qint64 msecs)
{
    return msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000);
}

} // namespace

std::optional<QDateTime> cron_next_in_tz(CronSchedule& schedule, const QDateTime& after, const QTimeZone& tz)
{
    if (schedule.isEmpty() || !after.isValid() || !tz.isValid())
        return std::nullopt;

    // The schedule knows no zones: feed it the zone's wall clock, read as if it were UTC.
    const qint64 afterSec = floorSeconds(after.toMSecsSinceEpoch());
    qint64 wall = afterSec + tz.offsetFromUtc(after);

    while (true) {
        const VTime::Timestamp n = schedule.next(VTime::Timestamp(wall, 0));
        if (n.isZero())
            return std::nullopt;
        const qint64 b = n.sec;

        // The offsets a day before and a day after bracket any clock change near b.
        const int c = offsetAt(tz, b - 86400);
        const int d = offsetAt(tz, b + 86400);
        const qint64 e = b - c;
        const qint64 h = b - d;
        const bool eMaps = e + offsetAt(tz, e) == b;
        const bool hMaps = h + offsetAt(tz, h) == b;

        qint64 chosen = e; // also a wall time inside a gap: as far after the jump as it lay after the change
        if (eMaps && hMaps)
            chosen = c < d ? h : e; // the first occurrence of a repeated wall time
        else if (hMaps)
            chosen = h;

        // After a clock goes back, the next wall time can resolve to an instant already passed (the
        // first occurrence of the repeated hour); such a time has fired already, so look further.
        if (chosen > afterSec)
            return QDateTime::fromSecsSinceEpoch(chosen, Qt::UTC);
        wall = b;
    }
}

namespace {

std::mutex g_handlerMutex;
bool g_handlerInstalled = false;
QtMessageHandler g_previousHandler = nullptr;
thread_local bool t_inBridge = false;

int levelFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return VLogger::Info;
    case QtWarningMsg: return VLogger::Warning;
    case QtCriticalMsg: return VLogger::Error;
    case QtFatalMsg: return VLogger::Error;
    case QtInfoMsg: return VLogger::Notice;
    }
    return VLogger::Warning;
}

void qtMessageBridge(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Logging can itself make Qt speak (a sink's I/O, a formatter); that message is dropped.
    if (t_inBridge)
        return;
    t_inBridge = true;
    struct Reset {
        ~Reset() { t_inBridge = false; }
    } reset;

    const int level = levelFor(type);
    if (!VLogger::admits(level))
        return;
    const char* category = context.category && *context.category ? context.category : "default";
    VLogger::printf(level, context.file, context.line, "[Qt {}] {}", category, message);
}

} // namespace

void install_qt_message_handler()
{
    std::lock_guard lock(g_handlerMutex);
    if (g_handlerInstalled)
        return;
    g_previousHandler = qInstallMessageHandler(qtMessageBridge);
    g_handlerInstalled = true;
}

void remove_qt_message_handler()
{
    std::lock_guard lock(g_handlerMutex);
    if (!g_handlerInstalled)
        return;
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    g_handlerInstalled = false;
}

std::string url_without_user_info(std::string_view url)
{
    std::string text(url);
    // The authority runs from "://" to the first '/', '?' or '#'; its user information ends at its
    // last '@' (a password may hold another one).
    const std::size_t scheme_end = text.find("://");
    if (scheme_end != std::string::npos) {
        const std::size_t start = scheme_end + 3;
        const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
        const std::size_t at = text.rfind('@', end - 1);
        if (at != std::string::npos && at >= start && at < end)
            text.erase(start, at + 1 - start);
    }
    return text;
}

std::string url_for_log(std::string_view url, std::size_t max_bytes)
{
    return VUtils::log_escape(url_without_user_info(url), max_bytes);
}

std::string url_for_log(const QUrl& url, std::size_t max_bytes)
{
    return log_text(url.toDisplayString(QUrl::RemoveUserInfo), max_bytes);
}

std::string url_error_for_log(const QUrl& url, std::size_t max_bytes)
{
    QString reason = url.errorString();
    const qsizetype source = reason.indexOf(QLatin1String("; source was"));
    if (source >= 0)
        reason.truncate(source);
    return log_text(reason, max_bytes);
}

namespace {

// Masks the password of the authority that starts at `start` and ends before the first of
// `ends` (or the text's end); the position after that authority.
qsizetype mask_authority_password(QString& text, qsizetype start, QLatin1StringView ends)
{
    qsizetype end = start;
    while (end < text.size() && !ends.contains(text.at(end)))
        ++end;
    // The user information ends at the authority's last '@': a password may hold another one.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return end;
    const qsizetype colon = text.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon >= at)
        return end;
    const qsizetype length = at - colon - 1;
    if (length == 0)
        return end;
    text.replace(colon + 1, length, QLatin1String(URL_PASSWORD_MASK));
    return end - length + qsizetype(sizeof URL_PASSWORD_MASK - 1);
}

} // namespace

QString url_with_masked_password(const QString& url)
{
    const qsizetype scheme_end = url.indexOf(QLatin1String("://"));
    if (scheme_end < 0)
        return url;
    QString text = url;
    mask_authority_password(text, scheme_end + 3, QLatin1StringView("/?#"));
    return text;
}

QString mask_url_passwords(const QString& input)
{
    QString text = input;
    qsizetype from = 0;
    for (;;) {
        const qsizetype scheme_end = text.indexOf(QLatin1String("://"), from);
        if (scheme_end < 0)
            return text;
        // In a free text a URL also ends at a blank or a quote.
        from = mask_authority_password(text, scheme_end + 3, QLatin1StringView("/?# \t\r\n\"'<>"));
    }
}

QJsonObject json_object(JsonMembers& members)
{
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QJsonObject object;
    for (const auto& [key, value] : members)
        object.insert(key, value);
    return object;
}

} // namespace Orrery

namespace VornPHPX {

namespace {

QString resolvedPath(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty())
            return canonical;
    }
    return QDir::cleanPath(path);
}

} // namespace

bool check_obsolete_db_path(const QString& current, const QString& expected)
{
    if (current.isEmpty())
        return true;
    const QString cur = resolvedPath(current);
    const QString exp = resolvedPath(expected);
    VLOG(VLogger::Info, "Current path: '{}', expected path: '{}'", cur, exp);
    return cur == exp;
}

} // namespace VornPHPX
