/*
 * Converts and checks small text values: URLs, templates, durations, indirect settings, base64url
 * and JSON objects. The functions share no state and can be called in any order. Unacceptable
 * input shows in the return value as 0, -1 or nullopt, except in resolve_value, which throws
 * VException, and in expand_placeholders, which copies what it does not recognise.
 */
#include "ox_oidc_values.h"

#include <vexception.h>

#include <QFile>
#include <QJsonDocument>
#include <QtGlobal>

#include <VLogger.h>

#include <fmt/format.h>

#include <limits>

namespace OIDC {

bool url_allowed(const QUrl& url, int mask)
{
    // The kinds are bits, so a mask can admit several. A refused URL has kind 0 and passes no
    // mask.
    return (url_kind(url) & mask) != 0;
}

int url_kind(const QUrl& url)
{
    if (!url.isValid())
        return 0;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return url.host().isEmpty() ? 0 : RemoteUrl;
    if (scheme == QLatin1String("file")) {
        const QString host = url.host();
        const bool local = host.isEmpty() || host == QLatin1String("localhost");
        return local && !url.path().isEmpty() ? FileUrl : 0;
    }
    return 0;
}

bool is_secure_url(const QUrl& url)
{
    return url_kind(url) != 0;
}

// Works in one pass from left to right. Inserted values are not scanned again, so braces inside a
// value stay as they are.
QString expand_placeholders(const QString& text, const QHash<QString, QString>& values)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), i);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0)
            break;
        const QString name = text.mid(open + 1, close - open - 1);
        const auto found = values.constFind(name);
        // With a = 1, "{x{a}}" first yields the unknown name "x{a"; the search resumes after the
        // first brace, finds "{a}" and gives "{x1}".
        if (found == values.cend()) {
            // Not ours: keep the brace and look for a placeholder from the next character on.
            out += text.mid(i, open + 1 - i);
            i = open + 1;
            continue;
        }
        out += text.mid(i, open - i);
        out += found.value();
        i = close + 1;
    }
    // Copies the tail after the last placeholder, including an opening brace that has no closing
    // one.
    out += text.mid(i);
    return out;
}

namespace {

// A non-negative decimal integer of ASCII digits that fits a signed 32-bit number.
std::optional<qint64> decimal(const QString& text)
{
    // Ten digits suffice for 2147483647 and cannot overflow the 64-bit sum, so the range is tested
    // once, after the loop. Signs and inner spaces are refused; leading zeros count towards the
    // ten.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return value;
}

} // namespace

// Takes one number with at most one unit letter, in either case: "15m" and "15 M" give 900, a bare
// "90" means seconds, and "1h30m" gives -1 because "1h30" is not a number.
int parse_duration(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return -1;
    const QChar last = trimmed.back();
    qint64 unit = 1;
    QString number = trimmed;
    if (last.isLetter()) {
        number = trimmed.chopped(1).trimmed();
        switch (last.toLower().unicode()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            return -1;
        }
    }
    const std::optional<qint64> value = decimal(number);
    if (!value)
        return -1;
    // Multiplied in 64 bits, then checked: "24855d" is 2147472000 and fits an int, while "24856d"
    // is 2147558400 and gives -1.
    const qint64 seconds = *value * unit;
    return seconds > std::numeric_limits<int>::max() ? -1 : int(seconds);
}

QString format_duration(int seconds)
{
    if (seconds < 0)
        return QString();
    // Zero is divisible by 86400 as well and would otherwise come out as "0d".
    if (seconds == 0)
        return QStringLiteral("0s");
    // The largest unit that divides evenly wins, so parse_duration reads the same number back:
    // 86400 becomes "1d", but 5400 becomes "90m", not "1h".
    if (seconds % 86400 == 0)
        return QStringLiteral("%1d").arg(seconds / 86400);
    if (seconds % 3600 == 0)
        return QStringLiteral("%1h").arg(seconds / 3600);
    if (seconds % 60 == 0)
        return QStringLiteral("%1m").arg(seconds / 60);
    return QStringLiteral("%1s").arg(seconds);
}

// A "file" URL stands for the content of that file and an "env" URL for an environment variable;
// other text is returned unchanged, not even trimmed.
QString resolve_value(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (url.isValid() && url.scheme() == QLatin1String("file")) {
        const QString path = url.path(QUrl::FullyDecoded);
        if (path.isEmpty())
            throw VException("File path is empty");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            throw VException(fmt::format("Failed to open file '{}': {}", path, file.errorString()));
        // Trimmed so that the newline at the end of a text file does not become part of the value.
        return QString::fromUtf8(file.readAll()).trimmed();
    }
    if (url.isValid() && url.scheme() == QLatin1String("env")) {
        const QString name = url.path(QUrl::FullyDecoded);
        if (name.isEmpty())
            throw VException("Environment variable name is empty");
        const QString value = qEnvironmentVariable(name.toLocal8Bit().constData());
        if (value.isEmpty())
            throw VException(fmt::format("Environment variable '{}' is not set or empty", name));
        return value;
    }
    return text;
}

namespace {

int base64url_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

} // namespace

std::optional<QByteArray> base64url_decode(QByteArrayView text)
{
    qsizetype length = text.size();
    qsizetype padding = 0;
    // Strips two '=' at most; a third one stays in the text and is refused by the loop.
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    // Padding is optional, but where present it has to fill the last group of four: "QQ" and
    // "QQ==" both decode to "A", "QQ=" is refused.
    if (padding > 0 && text.size() % 4 != 0)
        return std::nullopt;
    QByteArray out;
    out.reserve(length * 3 / 4 + 1);
    quint32 bits = 0;
    int count = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const int v = base64url_value(text[i]);
        if (v < 0)
            return std::nullopt;
        // Fewer than 8 bits wait between rounds, so the low end of the word holds all that is
        // still needed and older bits may shift out. For "QQ", 16 and 16 make 1040 in 12 bits;
        // shifted right by 4 that is 65, the letter A.
        bits = (bits << 6) | quint32(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xFF));
        }
    }
    return out;
}

QByteArray base64url_encode(QByteArrayView bytes)
{
    return bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QJsonObject> json_object(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // Valid JSON whose top level is an array is refused as well.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace OIDC
