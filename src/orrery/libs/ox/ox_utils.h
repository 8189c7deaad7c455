#pragma once
// Small services of the common library: time zones and cron schedules in a zone, the bridge from
// Qt's own messages to the logger, and the check of obsolete database path directives.

#include "ox_export.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <CronSchedule.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orrery {

// "UTC" for any letter case of it, else the id unchanged.
OX_EXPORT QString canonical_timezone_id(const QString& id);
// "UTC" in any letter case, or an IANA name the system's zone database knows (case matters).
OX_EXPORT bool is_known_timezone(const QString& id);
// UTC for an empty id or "UTC" in any letter case; an invalid zone for an unknown name.
OX_EXPORT QTimeZone timezone_from_id(const QString& id);
// The first time strictly after `after` at which the schedule fires on the wall clock of `tz`, in UTC.
// A wall-clock time skipped by a forward clock change fires as far after the jump as it lay after the
// change; a repeated one fires at its first occurrence only. None for an empty schedule, an invalid
// time or zone, or a schedule without a further time.
OX_EXPORT std::optional<QDateTime> cron_next_in_tz(CronSchedule& schedule, const QDateTime& after, const QTimeZone& tz);

// The text with the user information of "scheme://user:pw@host" dropped and nothing else changed.
// Works on text that does not parse too.
OX_EXPORT std::string url_without_user_info(std::string_view url);

// A URL (or any target text) made fit for a log line: url_without_user_info, then escaped and cut
// to max_bytes.
OX_EXPORT std::string url_for_log(std::string_view url, std::size_t max_bytes = 512);
OX_EXPORT std::string url_for_log(const QUrl& url, std::size_t max_bytes = 512);

// Why the URL did not parse, fit for a log line or a reply: Qt's error text without the source
// text it appends (which quotes the URL with any password), escaped and cut.
OX_EXPORT std::string url_error_for_log(const QUrl& url, std::size_t max_bytes = 128);

// What stands for a URL's password in views, stored events and error texts.
inline constexpr char URL_PASSWORD_MASK[] = "***";
// One URL as views show it: its password, when it has one, replaced by the mask; the rest of the
// text unchanged.
OX_EXPORT QString url_with_masked_password(const QString& url);
// A free text (an error text that quotes a URL, say) with the password of every
// "scheme://user:password@host" in it replaced by the mask.
OX_EXPORT QString mask_url_passwords(const QString& text);

// Routes Qt's messages into the logger; a second install while installed does nothing.
OX_EXPORT void install_qt_message_handler();
// Puts back the handler that the install replaced.
OX_EXPORT void remove_qt_message_handler();

// Outside text (a peer's name or host, a client's line, a key) as it may enter a log line:
// VUtils::log_escape over its UTF-8, cut after `max_bytes`, so that nobody can forge log lines.
constexpr std::size_t LOG_TEXT_BYTES = 256;
OX_EXPORT std::string log_text(QByteArrayView text, std::size_t max_bytes = LOG_TEXT_BYTES);
OX_EXPORT std::string log_text(QStringView text, std::size_t max_bytes = LOG_TEXT_BYTES);

// The members of an object, in any order; a later one replaces an earlier one of the same key.
using JsonMembers = std::vector<std::pair<QString, QJsonValue>>;
// An object of many members (sorted in place). QJsonObject keeps its keys sorted: inserted in their
// order, each one is appended, where inserting them as they come moves the members after every new
// key, which is quadratic in their count.
OX_EXPORT QJsonObject json_object(JsonMembers& members);

} // namespace Orrery

namespace VornPHPX {

// True when `current` is empty or names the same file as `expected` (links, "." and ".." resolved).
OX_EXPORT bool check_obsolete_db_path(const QString& current, const QString& expected);

} // namespace VornPHPX
