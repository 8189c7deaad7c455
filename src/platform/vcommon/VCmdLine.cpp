/*
 * Walks argv against an option table, one item at a time. The iterator reads an item when it is
 * built and after each next, and read sets how far the following next moves: 2 when the option
 * took the next word as its argument, otherwise 1. At the end the position is held at argc, or at
 * 1 if argc is smaller.
 */
#include "VCmdLine.h"

VCmdLine::iterator::iterator(const VCmdLine* owner, int pos) : m_owner(owner), m_pos(pos), m_step(1)
{
    if (m_pos < m_owner->m_argc)
        read();
    else
        m_pos = m_owner->m_argc < 1 ? 1 : m_owner->m_argc;
}

void VCmdLine::iterator::next()
{
    m_pos += m_step;
    if (m_pos >= m_owner->m_argc) {
        m_pos = m_owner->m_argc < 1 ? 1 : m_owner->m_argc;
        return;
    }
    read();
}

void VCmdLine::iterator::read()
{
    const char* text = m_owner->m_argv[m_pos];
    m_item = Item{};
    m_item.text = text;
    m_item.index = m_pos;
    m_step = 1;

    const std::string s(text);
    const Option* opt = nullptr;
    std::string inlineValue;
    bool hasInline = false;
    if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
        std::string name = s.substr(2);
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
            hasInline = true;
        }
        opt = m_owner->find(name, true);
    } else if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
        opt = m_owner->find(s.substr(1), false);
    } else if (s.empty() || s[0] != '-' || s == "-") {
        m_item.code = NotAnOption;
        return;
    }
    // Also reached by a bare "--" and by joined letters such as "-ab", which no branch looks up.
    if (!opt) {
        m_item.code = UnknownOption;
        return;
    }
    m_item.letter = opt->letter;
    if (opt->argument != RequiredArgument)
        return;
    // "--name=" counts as an argument that is empty, not as a missing one.
    if (hasInline) {
        // Points into argv, past the '='.
        m_item.argument = text + (s.size() - inlineValue.size());
    } else if (m_pos + 1 < m_owner->m_argc) {
        // The next word is taken whatever it looks like, even with a leading dash.
        m_item.argument = m_owner->m_argv[m_pos + 1];
        m_step = 2;
    } else {
        m_item.code = MissingArgument;
    }
}

const VCmdLine::Option* VCmdLine::find(const std::string& text, bool isLong) const
{
    // A zero letter ends the table, so an option with only a long name still needs a nonzero
    // letter.
    for (const Option* o = m_table; o && o->letter; ++o) {
        if (isLong ? (o->longName && text == o->longName) : (text.size() == 1 && text[0] == o->letter))
            return o;
    }
    return nullptr;
}
