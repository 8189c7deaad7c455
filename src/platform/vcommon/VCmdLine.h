#pragma once
// Walks argv over an option table; each step names an option of the table or says why it cannot.

#include <string>

class VCmdLine
{
public:
    enum ArgKind { NoArgument = 1, RequiredArgument = 2 };
    enum Code { IsOption = 0, NotAnOption = 1, UnknownOption = 2, MissingArgument = 3 };

    // A table ends with an entry whose letter is 0.
    struct Option {
        char letter;
        const char* longName; // nullptr when the option has no long form
        int argument;         // NoArgument or RequiredArgument
    };

    struct Item {
        int code = IsOption;
        char letter = 0;
        const char* argument = nullptr; // the option's argument, when it takes one
        const char* text = nullptr;     // the argument as written
        int index = 0;                  // its position in argv
    };

    class iterator
    {
    public:
        const Item& operator*() const { return m_item; }
        const Item* operator->() const { return &m_item; }
        void next();
        iterator& operator++()
        {
            next();
            return *this;
        }
        bool operator==(const iterator& o) const { return m_pos == o.m_pos; }

    private:
        friend class VCmdLine;
        iterator(const VCmdLine* owner, int pos);
        void read();

        const VCmdLine* m_owner;
        int m_pos;  // index of the current item in argv
        int m_step; // how many argv entries the current item spans
        Item m_item;
    };

    VCmdLine(const Option* table, int argc, char** argv) : m_table(table), m_argc(argc), m_argv(argv) {}

    // The first argument (the program) is skipped.
    iterator begin() const { return iterator(this, 1); }
    iterator end() const { return iterator(this, m_argc < 1 ? 1 : m_argc); }

private:
    const Option* find(const std::string& text, bool isLong) const;

    const Option* m_table;
    int m_argc;
    char** m_argv;
};
