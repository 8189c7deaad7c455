#pragma once
// The small value rules that the OpenID Connect plug-in shares: which URLs it fetches, the
// placeholders of directive values, durations, values kept in a file or the environment, and
// base64url.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace OIDC {

// Scheme masks of url_allowed.
enum UrlMask : int { RemoteUrl = 1, FileUrl = 2, AnyUrl = RemoteUrl | FileUrl };

// Remote URLs are https with a host: tokens and keys never cross the network in the clear, not even
// on loopback. File URLs name a path on this machine (no host, or "localhost").
bool url_allowed(const QUrl& url, int mask);
// 0 unusable, 1 remote, 2 local file.
int url_kind(const QUrl& url);
bool is_secure_url(const QUrl& url);

// Every "{name}" of the text whose name the hash holds becomes its value, in one pass: a value is
// never expanded again, unknown placeholders stay.
QString expand_placeholders(const QString& text, const QHash<QString, QString>& values);

// "90", "90s", "15 m", "2H", "1d" in seconds; -1 for anything else, a negative number, or a value
// beyond a signed 32-bit number of seconds.
int parse_duration(const QString& text);
// The largest whole unit: 86400 gives "1d", 90 "90s"; a negative value a null string.
QString format_duration(int seconds);

// "file:" URL: the file's trimmed text; "env:" URL: the variable's value; anything else itself.
// Throws VException when the file or variable cannot be read.
QString resolve_value(const QString& text);

// Strict base64url (RFC 4648, URL alphabet): padding optional, but only at the very end of a text
// whose length is a multiple of four; any other character fails.
std::optional<QByteArray> base64url_decode(QByteArrayView text);
QByteArray base64url_encode(QByteArrayView bytes);

// The bytes as a JSON object; none for malformed JSON or another kind of value.
std::optional<QJsonObject> json_object(const QByteArray& bytes);

} // namespace OIDC
