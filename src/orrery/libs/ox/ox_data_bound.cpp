#include "ox_data_bound.h"

#include "vconfigfile.h"
#include "vexception.h"

#include <fmt/format.h>

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <vector>

namespace Orrery {

namespace {

const QString k_marker = QStringLiteral("\n[Orrery: cut at %1 of %2 characters]");
// The marker's longest form: two 19-digit numbers.
constexpr qsizetype k_marker_max = 36 + 2 * 19;
// The bytes decoded at a time.
constexpr qsizetype k_slice = 1 << 20;

// The end of the slice that starts at `from`: moved back over continuation bytes to the start of a
// character, so that each slice decodes to what it is within the whole.
qsizetype slice_end(QByteArrayView utf8, qsizetype from)
{
    qsizetype end = std::min(utf8.size(), from + k_slice);
    for (int i = 0; i < 3 && end < utf8.size() && end > from + 1 && (uchar(utf8[end]) & 0xC0) == 0x80; ++i)
        --end;
    return end;
}

} // namespace

QString DataBound::cut(const QString& text, qsizetype max_chars)
{
    if (text.size() <= max_chars)
        return text;
    // A text that a cut at this bound (or below it) made already stays as it is: the node link cuts
    // before the history and the feed do.
    if (isCut(text) && text.lastIndexOf(u'\n') <= max_chars)
        return text;
    qsizetype at = max_chars;
    // A surrogate pair is not split.
    if (at > 0 && text.at(at - 1).isHighSurrogate())
        --at;
    return text.left(at) + marker(at, text.size());
}

QString DataBound::cut(QByteArrayView utf8, qsizetype max_chars)
{
    // No byte becomes more than one UTF-16 unit: bytes within the bound are a text within it.
    if (utf8.size() <= max_chars)
        return QString::fromUtf8(utf8);
    // Past this many units a text cannot be one that a cut made.
    const qsizetype enough = max_chars + k_marker_max;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text(enough + 1 + decoder.requiredSpace(k_slice), Qt::Uninitialized);
    QChar* const begin = text.data();
    QChar* end = begin;
    qsizetype from = 0;
    while (from < utf8.size() && end - begin <= enough) {
        const qsizetype to = slice_end(utf8, from);
        end = decoder.appendToBuffer(end, utf8.sliced(from, to - from));
        from = to;
    }
    text.truncate(end - begin);
    if (from == utf8.size())
        return cut(text, max_chars);
    // Only counted: the rest is never kept as text.
    qsizetype total = text.size();
    std::vector<QChar> scratch(size_t(decoder.requiredSpace(k_slice)));
    while (from < utf8.size()) {
        const qsizetype to = slice_end(utf8, from);
        total += decoder.appendToBuffer(scratch.data(), utf8.sliced(from, to - from)) - scratch.data();
        from = to;
    }
    qsizetype at = max_chars;
    if (at > 0 && text.at(at - 1).isHighSurrogate())
        --at;
    text.truncate(at);
    text.append(marker(at, total));
    return text;
}

int DataBound::configuredMiB(const VornPHPX::ConfigFile& config)
{
    return config.int_value(QString::fromLatin1(Directive), DefaultMiB, MinMiB, MaxMiB);
}

QString DataBound::marker(qsizetype at, qsizetype total)
{
    return k_marker.arg(at).arg(total);
}

bool DataBound::isCut(const QString& text)
{
    // One per thread: the node link, the read threads and the main thread all test texts.
    static thread_local const QRegularExpression marker(QStringLiteral("\\n\\[Orrery: cut at \\d+ of \\d+ characters\\]$"));
    // Only the tail is searched: a stored text may be large.
    const QStringView tail = QStringView(text).right(k_marker_max);
    return tail.endsWith(u']') && marker.match(tail.toString()).hasMatch();
}

} // namespace Orrery
