/*
 * Shares one size limit among the entries of a list: take() charges each entry, cutName() and
 * cutValue() divide what the cut entry has left, and finish() adds the totals to the value kept in
 * m_marked.
 */
#include "data/php_cut_budget.h"

#include "ox_data_bound.h"

#include <algorithm>
#include <string>

namespace orrery::data::php {

CutBudget::Fit CutBudget::take(qsizetype chars)
{
    m_received += chars;
    // An entry after the cut is Past even if it is small enough to fit.
    if (m_state != Fit::Whole)
        return m_state = Fit::Past;
    // With a bound of 100, entries of 70 and 50 come out Whole and Cut; the second has 30 left,
    // which its own share uses up.
    if (chars <= m_max - m_kept) {
        m_kept += chars;
        return Fit::Whole;
    }
    // The entry's own share first, as far as it goes; its texts take what is left.
    m_kept += std::min(EntryChars, m_max - m_kept);
    return m_state = Fit::Cut;
}

std::string_view CutBudget::fitting(std::string_view text)
{
    std::size_t end = std::size_t(std::min<qsizetype>(qsizetype(text.size()), m_max - m_kept));
    // A character's bytes stay together.
    if (end < text.size()) {
        // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut
        // falls inside a character, whose first byte is at most three steps back.
        for (int i = 0; i < 3 && end > 0 && (uchar(text[end]) & 0xC0) == 0x80; ++i)
            --end;
    }
    m_kept += qsizetype(end);
    return text.substr(0, end);
}

VVal CutBudget::cutName(std::string_view name)
{
    return VVal(fitting(name));
}

VVal CutBudget::cutValue(const std::string_view* text)
{
    m_marked = VVal(text ? fitting(*text) : std::string_view());
    return m_marked;
}

void CutBudget::finish()
{
    if (m_marked.isNull())
        return;
    std::get<std::string>(m_marked.data()->value) += Orrery::DataBound::marker(m_kept, m_received).toStdString();
    // Clearing it makes a second finish() do nothing.
    m_marked = VVal(static_cast<detail::VVal*>(nullptr));
}

} // namespace orrery::data::php
