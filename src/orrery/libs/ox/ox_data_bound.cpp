#include "ox_data_bound.h"

#include <QRegularExpression>

namespace Orrery {

namespace {

const QString k_marker = QStringLiteral("\n[Orrery: cut at %1 of %2 characters]");
// The marker's longest form: two 19-digit numbers.
constexpr qsizetype k_marker_max = 36 + 2 * 19;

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
    return text.left(at) + k_marker.arg(at).arg(text.size());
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
