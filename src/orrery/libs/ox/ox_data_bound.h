#pragma once
// The bound on the request data that the history stores and the live feed sends (a posted body, a
// response body, the headers and the superglobals of a request): a text past it is cut at the bound
// and followed by a marker that says so and how long it was, which the `kiteh` namespace reads back
// as a "cut" flag.

#include "ox_export.h"

#include <QByteArrayView>
#include <QString>

#include <limits>

namespace VornPHPX {
class ConfigFile;
}

namespace Orrery {

class OX_EXPORT DataBound
{
public:
    // The directive of the bound, in MiB, and its default.
    static constexpr const char* Directive = "kite_db.max_request_data_size";
    static constexpr int DefaultMiB = 16;
    // No bound.
    static constexpr qsizetype Unbounded = std::numeric_limits<qsizetype>::max();
    // The values the history takes: past 1 GiB a text no longer fits the JSON-RPC documents and
    // strings that carry it.
    static constexpr int MinMiB = 1;
    static constexpr int MaxMiB = 1024;

    // The one reading of the directive, by the history, the node link (which cuts while it decodes)
    // and the live feed. The value in MiB; throws VException for one that is not an integer, or
    // outside MinMiB to MaxMiB, naming the value and the directive.
    static int configuredMiB(const VornPHPX::ConfigFile& config);
    // The bound in characters.
    static qsizetype chars(int mib) { return qsizetype(mib) << 20; }

    // The text cut to `max_chars` characters with the marker appended; the text itself when it
    // fits.
    static QString cut(const QString& text, qsizetype max_chars);
    // The same for UTF-8 bytes, of which only what is kept becomes text: the result is the cut of
    // their whole text.
    static QString cut(QByteArrayView utf8, qsizetype max_chars);
    // Whether a stored text ends with the marker of a cut.
    static bool isCut(const QString& text);
    // The marker that follows what a cut kept: `at` of `total` characters.
    static QString marker(qsizetype at, qsizetype total);
};

} // namespace Orrery
