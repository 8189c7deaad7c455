// The LDAP plug-in's directives in the real daemon: a faulty configuration disables the plug-in
// (never the daemon) with its own message, and the effective directives print with the service
// password masked, also in a trace-level log.

#include "ldap_daemon.h"

#include <QRegularExpression>

using namespace LdapTest;

namespace {

// The tests compare the position of this line with that of the message naming the fault, so they
// fail if the cause is missing or printed only afterwards.
constexpr const char* DISABLED = "Orrery LDAP authentication is disabled due to configuration errors";

// The printed directives of the ldap section, in order.
QStringList ldapLines(const QString& output)
{
    QStringList lines;
    // Printed directives have no blanks around the equals sign, as in
    // orreryd.ldap.lookup_user_dn=true; absent ones carry a leading ";" and pass too. Lines
    // holding " = ", the form in which the reader logs a directive, are dropped. A directive whose
    // value held " = " would be lost as well, so test values must not contain it.
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String(".ldap.")) && !line.contains(QLatin1String(" = ")))
            lines << line;
    return lines;
}

// Adds only a baseline configuration to the daemon fixture; the tests use it whole, extend it or
// pick single directives out of it.
class LdapConfig : public DaemonFixture
{
protected:
    // A configuration that validates, without user lookup.
    QStringList valid() const
    {
        // The order is relied on: the fault test takes the URL, group base, filter, attribute and
        // map by the indexes 0 to 4, so a new directive belongs at the end. No test here logs in,
        // so nothing has to listen at the URL.
        return {QStringLiteral("ldap.server_url=ldap://127.0.0.1:1"),
                QStringLiteral("ldap.group_lookup_base=ou=groups,dc=orrery,dc=test"),
                QStringLiteral("ldap.group_lookup_filter=(member={user_dn})"),
                QStringLiteral("ldap.group_lookup_attribute=cn"),
                QStringLiteral("ldap.groups_map=") + writeMap("cn=admins  admins\n")};
    }
};

TEST_F(LdapConfig, WithoutDirectivesTheDaemonRunsWithoutLdap)
{
    TransportTest::Daemon& d = configure({});
    d.start();
    ASSERT_TRUE(d.waitReady()) << d.output().toStdString();
    const QString out = d.output();
    // A missing text gives -1, and every found position is greater than that. The assertion on
    // this position therefore has to come before the comparison with the DISABLED line, which
    // would otherwise pass without any cause printed.
    const qsizetype url = out.indexOf(QLatin1String("LDAP server URL cannot be empty"));
    ASSERT_GE(url, 0) << out.toStdString();
    EXPECT_GT(out.indexOf(QLatin1String(DISABLED)), url);
    EXPECT_FALSE(out.contains(QLatin1String("Orrery LDAP authentication initialized")));
    // The shutdown messages appear only now, so the checks below read the output afresh instead of
    // using the copy taken while the daemon ran.
    d.stop();
    // A disabled plug-in has nothing to finalise and says nothing about it.
    EXPECT_FALSE(d.output().contains(QLatin1String("Orrery LDAP authentication finalized")));
    // The extension object still exists when its configuration is refused, so its destruction is
    // reported even though there was no finalisation.
    EXPECT_TRUE(d.output().contains(QLatin1String("Orrery LDAP authentication extension destroyed")));
}

TEST_F(LdapConfig, EachFaultDisablesThePluginWithItsOwnMessage)
{
    const QString lookup = QStringLiteral("ldap.lookup_user_dn=yes");
    const QString service = QStringLiteral("ldap.service_user_dn=cn=orrery-svc,ou=services,dc=orrery,dc=test");
    // Empty on purpose: a password written as empty counts as defined. The case that adds it gets
    // past the password check and fails at the user lookup base instead.
    const QString psw = QStringLiteral("ldap.service_user_psw=");
    const QString user_base = QStringLiteral("ldap.user_lookup_base=ou=people,dc=orrery,dc=test");
    // Each of these is a copy, so it stays valid after the temporary list from valid() is gone.
    const QString url = valid()[0];
    const QString group_base = valid()[1];
    const QString filter = valid()[2];
    const QString attribute = valid()[3];
    const QString map = valid()[4];

    struct Case {
        QStringList directives;
        QString message;
    };
    // A case may lack several directives, but its message names only the first fault found. With
    // lookup on and just the URL and group settings, the service DN, password, user base and user
    // filter are all missing, yet the DN is reported; adding the DN moves the report to the
    // password. The map files are written while this table is built, before any daemon runs, so
    // the two faulty maps need names of their own.
    const std::vector<Case> cases = {
        // Every required directive, in the order validation checks them.
        {QStringList{group_base, filter, attribute, map}, "LDAP server URL cannot be empty"},
        {QStringList{url, group_base, filter, attribute, map, lookup},
         "LDAP service user DN must be defined when using user DN lookup"},
        {QStringList{url, service, group_base, filter, attribute, map, lookup},
         "LDAP service user password must be defined when using user DN lookup"},
        {QStringList{url, service, psw, group_base, filter, attribute, map, lookup},
         "LDAP user lookup base DN must be defined when using user DN lookup"},
        {QStringList{url, service, psw, user_base, group_base, filter, attribute, map, lookup},
         "LDAP user lookup filter must be defined when using user DN lookup"},
        {QStringList{url, filter, attribute, map}, "LDAP group lookup base DN cannot be empty"},
        {QStringList{url, group_base, attribute, map}, "LDAP group lookup filter cannot be empty"},
        {QStringList{url, group_base, filter, map}, "LDAP group lookup attribute cannot be empty"},
        {QStringList{url, group_base, filter, attribute, QStringLiteral("ldap.groups_map=")},
         "LDAP groups map file name cannot be empty"},
        // Values the readers refuse.
        {QStringList{url, group_base, filter, attribute, map, QStringLiteral("ldap.lookup_user_dn=maybe")},
         "Invalid value 'maybe' for the directive 'ldap.lookup_user_dn'"},
        {QStringList{url, group_base, filter, attribute, map, QStringLiteral("ldap.local_rbac_fallback=2")},
         "Invalid value '2' for the directive 'ldap.local_rbac_fallback'"},
        {QStringList{url, group_base, filter, attribute, map, QStringLiteral("ldap.valid_user_regex=[a-z")},
         "Invalid regular expression '[a-z' for 'ldap.valid_user_regex': missing ]"},
        // The groups map file.
        {QStringList{url, group_base, filter, attribute, QStringLiteral("ldap.groups_map=") + path("absent")},
         QStringLiteral("Failed to open LDAP groups map file '%1': No such file or directory").arg(path("absent"))},
        {QStringList{url, group_base, filter, attribute,
                     QStringLiteral("ldap.groups_map=") + writeMap("ok  fine\ncn=admins,ou=groups\tadmin\n", "tab")},
         QStringLiteral("Invalid entry 'cn=admins,ou=groups\tadmin' in the LDAP groups map file '%1'").arg(path("tab"))},
        {QStringList{url, group_base, filter, attribute,
                     QStringLiteral("ldap.groups_map=") + writeMap("(admins  admin\n", "regex")},
         QStringLiteral("Invalid regular expression '(admins' in the LDAP groups map file '%1': missing )")
             .arg(path("regex"))},
    };
    // Every run is searched for the messages of all other cases. No message may therefore be
    // contained in another one, or the case with the longer text would fail.
    const QStringList all_messages = [&] {
        QStringList m;
        for (const Case& c : cases)
            m << c.message;
        return m;
    }();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        const QString out = runToEnd(c.directives, {QStringLiteral("-I")});
        // A faulty plug-in configuration must not show in the daemon's exit status.
        EXPECT_EQ(daemon->waitExit(), 0) << out.toStdString();
        const qsizetype at = out.indexOf(c.message);
        // An expectation rather than an assertion, so one failing case does not keep the remaining
        // ones from running.
        EXPECT_GE(at, 0) << out.toStdString();
        EXPECT_GT(out.indexOf(QLatin1String(DISABLED)), at);
        // Validation stops at the first fault.
        for (const QString& other : all_messages)
            EXPECT_TRUE(other == c.message || !out.contains(other)) << other.toStdString();
    }

    // The same directives without the fault enable it.
    const QString enabled = runToEnd(valid(), {QStringLiteral("-I")});
    // Shows that the shared directives do not disable the plug-in by themselves, so the refusals
    // above come from what each case changed.
    EXPECT_TRUE(enabled.contains(QLatin1String("Orrery LDAP authentication initialized"))) << enabled.toStdString();
    EXPECT_FALSE(enabled.contains(QLatin1String(DISABLED)));
}

TEST_F(LdapConfig, PrintsTheEffectiveDirectivesWithThePasswordMasked)
{
    const QString map = writeMap("");
    // Sets every directive except user_auth_dn, whose default for lookup mode then shows in the
    // output. The switches are written as "on" and "yes" to show that both print as true.
    const QStringList full{
        QStringLiteral("ldap.server_url=ldaps://ldap.example.test:636"),
        QStringLiteral("ldap.valid_user_regex=[a-z]+"),
        QStringLiteral("ldap.lookup_user_dn=on"),
        QStringLiteral("ldap.service_user_dn=cn=svc,dc=example,dc=test"),
        QStringLiteral("ldap.service_user_psw=Sesame-4711"),
        QStringLiteral("ldap.group_lookup_base=ou=groups,dc=example,dc=test"),
        QStringLiteral("ldap.group_lookup_filter=(member={user_dn})"),
        QStringLiteral("ldap.group_lookup_attribute=dn"),
        QStringLiteral("ldap.user_lookup_base=ou=people,dc=example,dc=test"),
        QStringLiteral("ldap.user_lookup_filter=(uid={user})"),
        QStringLiteral("ldap.local_rbac_fallback=yes"),
        QStringLiteral("ldap.groups_map=") + map,
    };
    const QString out = runToEnd(full, {QStringLiteral("-C")});
    // The whole list is compared, so a new directive must be added here at its printed place. The
    // mask has eight characters for a password of eleven, so it does not give away the length.
    EXPECT_EQ(ldapLines(out), (QStringList{
                                  "orreryd.ldap.server_url='ldaps://ldap.example.test:636'",
                                  "orreryd.ldap.valid_user_regex='[a-z]+'",
                                  "orreryd.ldap.lookup_user_dn=true",
                                  "orreryd.ldap.service_user_dn='cn=svc,dc=example,dc=test'",
                                  "orreryd.ldap.service_user_psw='********'",
                                  "orreryd.ldap.user_auth_dn='{user_dn}'",
                                  "orreryd.ldap.group_lookup_base='ou=groups,dc=example,dc=test'",
                                  "orreryd.ldap.group_lookup_filter='(member={user_dn})'",
                                  "orreryd.ldap.group_lookup_attribute='dn'",
                                  "orreryd.ldap.user_lookup_base='ou=people,dc=example,dc=test'",
                                  "orreryd.ldap.user_lookup_filter='(uid={user})'",
                                  "orreryd.ldap.local_rbac_fallback=true",
                                  "orreryd.ldap.groups_map='" + map + "'",
                              }))
        << out.toStdString();
    // Searches the complete output, including the lines that ldapLines drops.
    EXPECT_FALSE(out.contains(QLatin1String("Sesame-4711")));

    // The bind DN's default follows the mode; a written one is kept as written.
    const auto auth_dn = [&](const QStringList& directives) {
        const QStringList lines = ldapLines(runToEnd(directives, {QStringLiteral("-C")}));
        // Without a matching line this gives an empty string, so the comparison fails cleanly
        // instead of reading past the end of the list.
        return lines.filter(QLatin1String("user_auth_dn")).value(0);
    };
    EXPECT_EQ(auth_dn(valid()), "orreryd.ldap.user_auth_dn='{user}'");
    EXPECT_EQ(auth_dn(valid() + QStringList{QStringLiteral("ldap.user_auth_dn=uid={user},ou=people")}),
              "orreryd.ldap.user_auth_dn='uid={user},ou=people'");
    // In lookup mode the default would be {user_dn}. Writing the other mode's default shows that
    // the value is kept and not derived again from the mode.
    EXPECT_EQ(auth_dn(full + QStringList{QStringLiteral("ldap.user_auth_dn={user}")}),
              "orreryd.ldap.user_auth_dn='{user}'");
    // Without a configuration the optional directives print as absent.
    const QStringList bare = ldapLines(runToEnd({}, {QStringLiteral("-C")}));
    // The list is searched for a whole line, so this also proves that an unset password prints
    // neither quotes nor a mask.
    EXPECT_TRUE(bare.contains(";orreryd.ldap.service_user_psw=")) << bare.join('\n').toStdString();
    EXPECT_TRUE(bare.contains(";orreryd.ldap.valid_user_regex="));

    // At trace level, where the reader logs every directive and the daemon its configuration.
    const QString log = path("trace.log");
    const QString traced = runToEnd(full + QStringList{QStringLiteral("log_file=") + log,
                                                       QStringLiteral("log_verbosity_level=5")},
                                    {QStringLiteral("-I"), QStringLiteral("-v"), QStringLiteral("-v"),
                                     QStringLiteral("-v"), QStringLiteral("-v")});
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // File and console are searched together, because a directive may be logged to either.
    const QString logged = QString::fromUtf8(file.readAll()) + traced;
    // The password passes through two writers, the reader with blanks around the equals sign and
    // the configuration print without them, and each has to mask it.
    EXPECT_TRUE(logged.contains(QLatin1String("ldap.service_user_psw = '********'"))) << logged.toStdString();
    EXPECT_TRUE(logged.contains(QLatin1String("orreryd.ldap.service_user_psw='********'")));
    // Means something only together with the two checks above, which prove that the password's
    // lines were really logged.
    EXPECT_FALSE(logged.contains(QLatin1String("Sesame-4711")));
}

} // namespace
