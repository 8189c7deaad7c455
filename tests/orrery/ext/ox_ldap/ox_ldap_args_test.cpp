// The groups map: its line splitter, its comment forms, and which rule maps a group text.

#include <ox_ldap_args.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* line;
    bool ok;
    const char* pattern;
    const char* group;
};

TEST(LdapGroupsMap, SplitsAtTheFirstRunOfTwoOrMoreBlanks)
{
    const SplitCase cases[] = {
        {"Domain Users  viewers", true, "Domain Users", "viewers"},
        {"cn=admins,ou=groups\t\tadmin", true, "cn=admins,ou=groups", "admin"},
        {"a \tb", true, "a", "b"},
        // The group keeps its inner blanks, runs included.
        {"a b   power  users", true, "a b", "power  users"},
        {"cn=admins,ou=groups\tadmin", false, "", ""},
        {"single blank only", false, "", ""},
        {"nogroup", false, "", ""},
        {"pattern   ", false, "", ""},
        {"pattern ", false, "", ""},
    };
    for (const SplitCase& c : cases) {
        QString pattern;
        QString group;
        const QString line = QString::fromUtf8(c.line);
        EXPECT_EQ(VLdap::Args::split_map_line(line, pattern, group), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(pattern, QString::fromUtf8(c.pattern)) << c.line;
            EXPECT_EQ(group, QString::fromUtf8(c.group)) << c.line;
        }
    }
}

class LdapGroupsMapFile : public testing::Test
{
protected:
    // Loads a map holding the text; whether it loaded.
    bool load(const QByteArray& text)
    {
        args.groups_map = dir.filePath(QStringLiteral("ldap_groups"));
        QFile f(args.groups_map);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        args.group_rules.clear();
        return args.load_groups_map();
    }
    QString mapped(const char* text) const { return args.find_group(text).value_or(QStringLiteral("<none>")); }

    QTemporaryDir dir;
    VLdap::Args args;
};

TEST_F(LdapGroupsMapFile, CommentsAndBlankLinesGiveNoRule)
{
    ASSERT_TRUE(load("; a comment\n# another\n   # indented note\n\t;tabbed\n\n   \n\t\r\n"));
    EXPECT_TRUE(args.group_rules.empty());
    EXPECT_EQ(mapped("anything"), "<none>");
    // A file without rules is valid, an empty one too.
    EXPECT_TRUE(load(""));
}

TEST_F(LdapGroupsMapFile, PatternsMatchWholeTextsAndTheFirstRuleWins)
{
    ASSERT_TRUE(load("  Domain Users   viewers  \r\n"
                     "adm\tx\t\tshort\n"
                     "admins  administrators\n"
                     "cn=.*,ou=groups,dc=orrery,dc=test\t\tdn-group\n"
                     "Gr.ppe  umlaut\n"
                     "admins  never-used\n"));
    ASSERT_EQ(args.group_rules.size(), 6u);
    EXPECT_EQ(mapped("Domain Users"), "viewers");
    EXPECT_EQ(mapped("admins"), "administrators");
    EXPECT_EQ(mapped("adm\tx"), "short");
    // Full match only: neither a prefix nor a text that merely contains the pattern.
    EXPECT_EQ(mapped("adm"), "<none>");
    EXPECT_EQ(mapped("xadmins"), "<none>");
    EXPECT_EQ(mapped("Domain Users2"), "<none>");
    EXPECT_EQ(mapped("cn=readers,ou=groups,dc=orrery,dc=test"), "dn-group");
    // The pattern is UTF-8: a point matches one character of several bytes.
    EXPECT_EQ(mapped("Grüppe"), "umlaut");

    ASSERT_TRUE(load(".*  everyone\nadmins  administrators\n"));
    EXPECT_EQ(mapped("admins"), "everyone");
}

TEST_F(LdapGroupsMapFile, AFaultyLineFailsTheMap)
{
    EXPECT_FALSE(load("admins  administrators\ncn=admins,ou=groups\tadmin\n"));
    EXPECT_FALSE(load("(unclosed  group\n"));
    args.groups_map = dir.filePath(QStringLiteral("absent"));
    EXPECT_FALSE(args.load_groups_map());
}

} // namespace
