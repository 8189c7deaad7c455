#pragma once
// The data bound (Orrery::DataBound) applied to a list of entries, headers or variables, while a
// record is decoded: the entries are kept whole while they fit; the one that does not is kept as
// far as it fits, with the marker appended to its value; the later ones are only counted, so that
// the marker can tell how much was received. Nothing past the bound is ever copied.
//
// An entry counts the bytes of its texts (names, string values, JSON texts) plus EntryChars, about
// what an entry costs in memory besides its texts, so that a flood of empty entries is bounded as
// well as one long text.

#include "data/php_vval.h"

#include <QtCore/QtGlobal>

#include <string_view>

namespace orrery::data::php {

class CutBudget {
public:
    static constexpr qsizetype EntryChars = 64;

    enum class Fit { Whole, Cut, Past };

    explicit CutBudget(qsizetype max_chars) : m_max(max_chars) {}
    CutBudget(const CutBudget&) = delete;
    CutBudget& operator=(const CutBudget&) = delete;

    // One entry of `chars` characters (its texts and EntryChars): kept whole, the one that is cut,
    // or past the cut. Counted in every case.
    Fit take(qsizetype chars);
    // Whether the cut is made: every entry taken from now on is past it.
    bool past() const { return m_state != Fit::Whole; }
    // For the entry that take() answered Cut, in this order: its name as far as it fits, then its
    // value, a string holding the text as far as it fits (none for a value that is not text), to
    // which finish() appends the marker.
    VVal cutName(std::string_view name);
    VVal cutValue(const std::string_view* text);
    // Appends the marker to the cut value; once every entry has been taken.
    void finish();

private:
    std::string_view fitting(std::string_view text);

    qsizetype m_max;
    qsizetype m_kept = 0;
    qsizetype m_received = 0;
    Fit m_state = Fit::Whole;
    VVal m_marked{static_cast<detail::VVal*>(nullptr)};
};

} // namespace orrery::data::php
