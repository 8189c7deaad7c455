// Template expansion and the escaping of values by where they go.

#include <ox_ldap_template.h>

#include <gtest/gtest.h>

namespace {

using VLdap::TemplateKind;

struct ExpandCase {
    const char* text;
    TemplateKind kind;
    const char* expected;
};

TEST(LdapTemplate, ExpandsPlaceholdersEscapedForWhereTheyGo)
{
    const QHash<QString, QString> vars{{"user", "a,b+c"},
                                       {"user_dn", "uid=comma\\,user,ou=people"},
                                       {"{odd", "odd"},
                                       {"star", "*)(uid=*"}};
    const ExpandCase cases[] = {
        {"uid={user},ou=people", TemplateKind::Dn, "uid=a\\,b\\+c,ou=people"},
        // A value that is the whole template names the whole identity.
        {"{user}", TemplateKind::Dn, "a,b+c"},
        // A DN from the directory stays a DN.
        {"cn=x,{user_dn}", TemplateKind::Dn, "cn=x,uid=comma\\,user,ou=people"},
        {"(member={user_dn})", TemplateKind::Filter, "(member=uid=comma\\5c,user,ou=people)"},
        {"(uid={star})", TemplateKind::Filter, "(uid=\\2a\\29\\28uid=\\2a)"},
        {"{star}", TemplateKind::Filter, "\\2a\\29\\28uid=\\2a"},
        {"{star}", TemplateKind::Plain, "*)(uid=*"},
        // Unknown names expand to nothing; a "{" without "}" drops the rest; a lone "}" is copied.
        {"{nobody}x", TemplateKind::Dn, "x"},
        {"uid={user,ou=people", TemplateKind::Dn, "uid="},
        {"a}b{user}", TemplateKind::Plain, "a}ba,b+c"},
        {"{{odd}!", TemplateKind::Plain, "odd!"},
        {"", TemplateKind::Dn, ""},
    };
    for (const ExpandCase& c : cases)
        EXPECT_EQ(VLdap::expand(QString::fromUtf8(c.text), vars, c.kind), QString::fromUtf8(c.expected)) << c.text;
}

TEST(LdapTemplate, EscapesDnAndFilterValues)
{
    EXPECT_EQ(VLdap::escape_dn_value(QStringLiteral("a=b+c,d;e<f>g\"h\\i")), "a\\=b\\+c\\,d\\;e\\<f\\>g\\\"h\\\\i");
    EXPECT_EQ(VLdap::escape_dn_value(QStringLiteral(" #x# ")), "\\ #x#\\ ");
    EXPECT_EQ(VLdap::escape_dn_value(QStringLiteral("#x")), "\\#x");
    EXPECT_EQ(VLdap::escape_dn_value(QString(QChar(0)) + "ü"), "\\00ü");
    EXPECT_EQ(VLdap::escape_filter_value(QStringLiteral("a*(b)\\c")), "a\\2a\\28b\\29\\5cc");
    EXPECT_EQ(VLdap::escape_filter_value(QString(QChar(0)) + "=,+ü"), "\\00=,+ü");
}

} // namespace
