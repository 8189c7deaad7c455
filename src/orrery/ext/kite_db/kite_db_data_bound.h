#pragma once
// The bound on the request data that the history stores (a posted body, a response body): a text
// past it is stored cut at the bound, followed by a marker that says so and how long it was, which
// the `kiteh` namespace reads back as a "cut" flag.

#include <QString>

namespace KiteDB {

class DataBound
{
public:
    // The text cut to `max_chars` characters with the marker appended; the text itself when it
    // fits.
    static QString cut(const QString& text, qsizetype max_chars);
    // Whether a stored text ends with the marker of a cut.
    static bool isCut(const QString& text);
};

} // namespace KiteDB
