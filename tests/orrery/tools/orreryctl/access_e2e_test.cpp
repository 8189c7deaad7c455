// The access module through the real binary on a user database made by orreryd, on SQLite,
// PostgreSQL and MariaDB: every subcommand with both streams, the permission rules, the columns,
// the effective permissions, and one transaction per subcommand.

#include "access_fixture.h"

#include <string>
#include <vector>

using namespace AccessTest;

namespace {

// Expected on the error stream, while the notices of the same successful command go to the
// standard output.
const std::string WARN_PASSWORD = "\nWarning: a password given on the command line can be seen by other local users\n";

// The star of a default row stands in front of the padded name and is not counted in its 32
// columns. The status column is 29 wide. The groups listed by "user print" have this layout too,
// so the tests build those rows with this function.
std::string user_row(int id, bool is_default, const std::string& name, const std::string& status,
                     const std::string& comment)
{
    return "\t" + std::to_string(id) + "\t" + (is_default ? "*" : "") + pad(name, 32) + "\t" + pad(status, 29) +
           "\t" + comment + "\n";
}

// Differs from user_row() in the status column, which is 8 wide, just enough for "disabled". The
// members listed by "group print" use this narrow form, so the width follows the command that
// prints and not the kind of row.
std::string group_row(int id, bool is_default, const std::string& name, bool disabled, const std::string& comment)
{
    return "\t" + std::to_string(id) + "\t" + (is_default ? "*" : "") + pad(name, 32) + "\t" +
           pad(disabled ? "disabled" : "", 8) + "\t" + comment + "\n";
}

// The line printed for each changed permission. A mask of 0 leaves the letters empty but keeps the
// tab in front of them.
std::string permission_line(const std::string& service, const std::string& group, const std::string& letters)
{
    return "\t" + service + "\t" + pad(group, 32) + "\t" + letters + "\n";
}

// A step that leaves out err demands an empty error stream, not an unchecked one. Without input
// the tool is run with empty standard input.
struct Step {
    std::vector<const char*> words;
    int status;
    std::string out;
    std::string err = {};
    QByteArray input = {};
};

} // namespace

class AccessCommands : public AccessDatabase
{
protected:
    // Runs the steps in order on one database, so each depends on what the earlier ones left. A
    // mismatch does not stop the run, which means that one failed step can bring further failures
    // after it; the first label reported is the one to look at.
    void run_steps(const std::vector<Step>& steps)
    {
        for (const Step& s : steps) {
            QStringList args{QStringLiteral("access")};
            std::string label;
            for (const char* w : s.words) {
                args << QString::fromUtf8(w);
                label += std::string(label.empty() ? "" : " ") + w;
            }
            const Outcome o = ctl(args, s.input);
            EXPECT_EQ(o.status, s.status) << label << "\n" << o.err;
            EXPECT_EQ(o.out, s.out) << label;
            EXPECT_EQ(o.err, s.err) << label;
        }
        // Checked once after all steps, when users and groups that had memberships and permissions
        // may have been removed.
        EXPECT_EQ(dangling(), 0);
    }
};

TEST_P(AccessCommands, EverySubcommand)
{
    // The services are sorted by name and not by id, hence the order 1, 3, 6, 5, 2, 4.
    const std::string all_services =
        "\nSERVICES:\n\t1\t" + pad("conf", 32) + "\t" + pad("", 8) + "\tConfiguration\n\t3\t" + pad("ct", 32) + "\t" +
        pad("", 8) + "\tCode Tracing\n\t6\t" + pad("fleet", 32) + "\t" + pad("", 8) + "\tPHP nodes fleet\n\t5\t" +
        pad("jq", 32) + "\t" + pad("", 8) + "\tJob Queue\n\t2\t" + pad("kite", 32) + "\t" + pad("", 8) +
        "\tKite\n\t4\t" + pad("mon", 32) + "\t" + pad("", 8) + "\tMonitoring\n";
    // The ids in the expected rows follow from the order of the additions: bob is user 2, carol
    // user 3 and ops group 2, after the defaults with id 1. Moving or inserting an "add" step
    // changes later rows. Lists given as "mon,ct" or "ops,admin" are reported by name, empty items
    // as in "bob,,carol" are passed over, and repeating a change succeeds with a notice that
    // nothing was to do.
    run_steps({
        {{"user", "list"}, 0, "\nUSERS:\n" + user_row(1, true, "admin", "no password", "")},
        {{"group", "list", "list"}, 0, "\nGROUPS:\n" + group_row(1, true, "admin", false, "") + "\nGROUPS:\n" +
                                           group_row(1, true, "admin", false, "")},
        {{"service", "list"}, 0, all_services},
        {{"user", "add", "bob", "-c", "Bob B", "-g", "admin", "--password", "pw-1"},
         0,
         "\nUser 'bob' added\n\nUser 'bob' password set\n\nUser 'bob' added to the group 'admin'\n",
         WARN_PASSWORD},
        {{"user", "add", "carol", "-d"}, 0, "\nUser 'carol' added\n\nUser 'carol' is disabled\n"},
        {{"user", "add", "bob"}, 1, "", "\nUser with the name 'bob' already exists\n"},
        {{"group", "add", "ops", "--comment=Operators", "-p", "r", "mon,ct"},
         0,
         "\nGroup 'ops' added\n" + permission_line("ct", "ops", "r") + permission_line("mon", "ops", "r")},
        {{"group", "add", "ops"}, 1, "", "\nGroup with the name 'ops' already exists\n"},
        {{"group", "add-user", "ops", "bob,,carol"},
         0,
         "\nUser 'bob' added to the group 'ops'\n\nUser 'carol' added to the group 'ops'\n"},
        {{"group", "add-user", "ops", "bob"}, 0, "\nUser 'bob' is already member of the group 'ops'\n"},
        {{"group", "remove-user", "ops", "carol", "--", "remove-user", "ops", "carol"},
         0,
         "\nUser 'carol' removed from the group 'ops'\n\nUser 'carol' is not a member of the group 'ops'\n"},
        {{"user", "disable", "bob", "--", "disable", "bob", "--", "enable", "bob"},
         0,
         "\nUser 'bob' is disabled\n\nUser 'bob' is already disabled\n\nUser 'bob' is enabled\n"},
        {{"group", "disable", "ops", "--", "enable", "ops", "--", "enable", "ops"},
         0,
         "\nGroup 'ops' is disabled\n\nGroup 'ops' is enabled\n\nGroup 'ops' is already enabled\n"},
        {{"user", "comment", "bob", "Robert"}, 0, ""},
        {{"group", "comment", "ops", "-x"}, 0, ""},
        {{"user", "unlock", "bob"}, 0, "\nUser 'bob' is not locked\n"},
        {{"user", "print", "bob"},
         0,
         "\nUSER:\n" + user_row(2, false, "bob", "", "Robert") + "\nGROUPS:\n" +
             user_row(1, true, "admin", "", "") + user_row(2, false, "ops", "", "-x") +
             "\nACTIVE PERMISSIONS:\n\tconf\trwx\n\tct\trwx\n\tfleet\trwx\n\tjq\trwx\n\tkite\trwx\n\tmon\trwx\n"},
        {{"group", "print", "ops"},
         0,
         "\nGROUP:\n" + group_row(2, false, "ops", false, "-x") + "\nPERMISSIONS:\n\tct\tr\n\tmon\tr\n\nUSERS:\n" +
             group_row(2, false, "bob", false, "Robert")},
        {{"service", "print", "mon"},
         0,
         "\nSERVICE:\n\t4\t" + pad("mon", 32) + "\t" + pad("", 8) + "\tMonitoring\n\nGROUP PERMISSIONS:\n\t" +
             pad("admin", 32) + "\trwx\t" + pad("", 8) + "\n\t" + pad("ops", 32) + "\tr  \t" + pad("", 8) + "\n"},
        {{"service", "set-permissions", "jq", "rw", "ops,admin"},
         0,
         permission_line("jq", "admin", "rw") + permission_line("jq", "ops", "rw")},
        {{"user", "remove-group", "bob", "ops", "--", "add-group", "bob", "ops"},
         0,
         "\nUser 'bob' removed from the group 'ops'\n\nUser 'bob' added to the group 'ops'\n"},
        {{"user", "remove", "admin"}, 1, "", "\nCannot delete default user\n"},
        {{"group", "remove", "admin"}, 1, "", "\nCannot delete default group\n"},
        {{"user", "remove", "carol"}, 0, "\nUser 'carol' removed\n"},
        {{"group", "remove", "ops"}, 0, "\nGroup 'ops' removed\n"},
        {{"group", "print", "ops"}, 1, "", "\nNo group with the name 'ops'\n"},
        {{"user", "print", "carol"}, 1, "", "\nNo user with the name 'carol'\n"},
        {{"service", "print", "nosuch"}, 1, "", "\nNo service with the name 'nosuch'\n"},
        {{"user", "list"},
         0,
         "\nUSERS:\n" + user_row(1, true, "admin", "no password", "") + user_row(2, false, "bob", "", "Robert")},
    });
}

// The stored mask of a group on a service; "<none>" without a row.
#define MASK(group, service)                                                                                   \
    value(QStringLiteral("SELECT p.permissions FROM {p}_permissions p JOIN {p}_groups g ON g.id=p.group_id JOIN " \
                         "{p}_services s ON s.id=p.service_id WHERE g.name='" group "' AND s.name='" service "'"))

TEST_P(AccessCommands, PermissionTexts)
{
    // The group starts with the mask 4, as r counts 4, w counts 2 and x counts 1.
    ASSERT_EQ(ctl({"group", "add", "g", "-p", "r", "mon"}).status, 0);
    // Each row starts from the mask the row before it left, so the order matters. From 4, "+w"
    // gives 6 and "-r" then leaves 2. Later "-6" takes 6 from 7 and leaves 1. A value without a
    // sign replaces the mask, repeated letters count once as in "wrw", and the output lists
    // letters in the order rwx whatever the order given.
    const struct {
        std::vector<const char*> words;
        std::string out;
        QString mask;
    } changes[] = {
        {{"group", "set-permissions", "g", "+w", "mon"}, permission_line("mon", "g", "rw"), "6"},
        {{"group", "set-permissions", "g", "-r", "mon"}, permission_line("mon", "g", "w"), "2"},
        // A mask of 0 deletes the row.
        {{"group", "set-permissions", "g", "-w", "mon"}, permission_line("mon", "g", ""), "<none>"},
        {{"group", "set-permissions", "g", "-x", "mon"}, permission_line("mon", "g", ""), "<none>"},
        {{"group", "set-permissions", "g", "7", "mon"}, permission_line("mon", "g", "rwx"), "7"},
        {{"group", "set-permissions", "g", "-6", "mon"}, permission_line("mon", "g", "x"), "1"},
        {{"group", "set-permissions", "g", "rwx", "mon"}, permission_line("mon", "g", "rwx"), "7"},
        // A lone + keeps the mask.
        {{"group", "set-permissions", "g", "+", "mon"}, permission_line("mon", "g", "rwx"), "7"},
        {{"group", "set-permissions", "g", "", "mon"}, permission_line("mon", "g", ""), "<none>"},
        {{"group", "set-permissions", "g", "wrw", ",mon,"}, permission_line("mon", "g", "rw"), "6"},
    };
    for (const auto& c : changes) {
        QStringList args{QStringLiteral("access")};
        for (const char* w : c.words)
            args << QString::fromUtf8(w);
        const Outcome o = ctl(args);
        EXPECT_EQ(o.status, 0) << args.join(' ').toStdString() << o.err;
        EXPECT_EQ(o.out, c.out) << args.join(' ').toStdString();
        EXPECT_EQ(MASK("g", "mon"), c.mask) << args.join(' ').toStdString();
    }
    // Refused are digits above 7, more than one digit, capitals, blanks, a second sign, and
    // letters mixed with digits.
    for (const char* invalid : {"8", "10", "R", "r w", "+-r", "rx7", "07x"}) {
        const Outcome o = ctl({"group", "set-permissions", "g", invalid, "mon"});
        EXPECT_EQ(o.status, 1) << invalid;
        EXPECT_EQ(o.err, "\nInvalid permissions value\n") << invalid;
        // The mask is still the 6 of the last table row, so a refused value leaves the stored one
        // alone.
        EXPECT_EQ(MASK("g", "mon"), QStringLiteral("6")) << invalid;
        const Outcome add = ctl({"group", "add", "h", "-p", invalid});
        // Given as a flag, the invalid value is quoted in the message, unlike in set-permissions
        // above. The count after the loop confirms that none of these calls created the group.
        EXPECT_EQ(add.err, "\nInvalid permissions value '" + std::string(invalid) + "'\n");
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_groups WHERE name='h'")), QStringLiteral("0"));
    // A removal cannot be a flag's value: split or not, the value starts with a dash.
    for (const char* given : {"-w", "--permissions=-w"}) {
        // The second character tells the two spellings apart: "--permissions=-w" is a complete
        // word, while "-w" needs "-p" in front of it.
        const Outcome o = given[1] == '-' ? ctl({"group", "add", "h", given}) : ctl({"group", "add", "h", "-p", given});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "\nOption '--permissions' requires a value\n");
    }

    // "-rw" arrives as "-r" and "-w": the first would apply to every service, but the second is no
    // subcommand, which refuses the line before anything changes.
    ASSERT_EQ(ctl({"group", "set-permissions", "g", "rw"}).status, 0);
    const Outcome split = ctl({"group", "set-permissions", "g", "-rw"});
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.out, "");
    EXPECT_EQ(split.err, "\nInvalid subcommand '-w' for 'group'\n");
    // Had "-r" been carried out before the error, 6 would have become 2 here.
    EXPECT_EQ(MASK("g", "kite"), QStringLiteral("6"));
    EXPECT_EQ(dangling(), 0);
}

TEST_P(AccessCommands, ColumnsAndEffectivePermissions)
{
    // Both names are 40 characters long, beyond the 32 columns of the name field, to show how rows
    // look when a name does not fit.
    const std::string long_user(40, 'u');
    const std::string long_group = "group-with-a-name-longer-than-32-columns";
    ASSERT_EQ(ctl(QStringList{"access", "user", "add", QString::fromStdString(long_user), "-c", "long"}).status, 0);
    ASSERT_EQ(ctl(QStringList{"access", "group", "add", QString::fromStdString(long_group), "-p", "r", "mon,jq"}).status, 0);
    ASSERT_EQ(ctl({"group", "add", "writers", "-p", "wx", "mon"}).status, 0);
    ASSERT_EQ(ctl({"group", "add", "off", "-p", "7", "kite"}).status, 0);
    // One run with four subcommands. The user joins "off" before it is disabled, so the membership
    // exists and only the state of the group keeps its permissions out.
    ASSERT_EQ(ctl(QStringList{"access", "group", "add-user", QString::fromStdString(long_group), QString::fromStdString(long_user),
                              "--", "add-user", "writers", QString::fromStdString(long_user), "--", "add-user", "off",
                              QString::fromStdString(long_user), "--", "disable", "off"})
                  .status,
              0);

    const Outcome list = ctl({"user", "list"});
    EXPECT_EQ(list.out, "\nUSERS:\n" + user_row(1, true, "admin", "no password", "") +
                            user_row(2, false, long_user, "no password", "long"));
    // Masks of the enabled groups are ORed per service; the disabled group adds nothing.
    const Outcome print = ctl(QStringList{"access", "user", "print", QString::fromStdString(long_user)});
    EXPECT_EQ(print.out, "\nUSER:\n" + user_row(2, false, long_user, "no password", "long") + "\nGROUPS:\n" +
                             user_row(2, false, long_group, "", "") + user_row(4, false, "off", "disabled", "") +
                             user_row(3, false, "writers", "", "") + "\nACTIVE PERMISSIONS:\n\tjq\tr\n\tmon\trwx\n");
    // Groups are listed by id here, with writers (3) before off (4), whereas "user print" above
    // sorts them by name.
    const Outcome groups = ctl({"group", "list"});
    EXPECT_EQ(groups.out, "\nGROUPS:\n" + group_row(1, true, "admin", false, "") + group_row(2, false, long_group, false, "") +
                              group_row(3, false, "writers", false, "") + group_row(4, false, "off", true, ""));

    // A locked user shows its failed attempts, and the last failure when one is stored.
    sql(QStringLiteral("UPDATE {p}_users SET is_locked=TRUE, failed_count=3 WHERE id=2"));
    const Outcome locked = ctl(QStringList{"access", "user", "print", QString::fromStdString(long_user)});
    EXPECT_NE(locked.out.find(pad("no password, locked", 29) + "\tlong\n\nLOCKED:\n\tfailed attempts:   3\n\nGROUPS:"),
              std::string::npos)
        << locked.out;
    sql(QStringLiteral("UPDATE {p}_users SET last_failed_login_sec=1773392707 WHERE id=2"));
    // With --utc the expected time does not depend on the zone of the machine: 1773392707 is 32707
    // seconds after midnight of 2026-03-13, which is 09:05:07.
    const Outcome utc = ctl(QStringList{"access", "user", "print", QString::fromStdString(long_user), "--utc"});
    EXPECT_NE(utc.out.find("\tfailed attempts:   3\n\tlast failed login: 2026-03-13 09:05:07Z\n"), std::string::npos)
        << utc.out;
    const Outcome bad_flag = ctl(QStringList{"access", "user", "print", QString::fromStdString(long_user), "-x"});
    EXPECT_EQ(bad_flag.err, "\nInvalid flag '-x' for the subcommand 'print'\n");
}

// Members are checked before anything is written; a failure inside a subcommand rolls all of it
// back and reports none of its steps; earlier subcommands of the same run stay.
TEST_P(AccessCommands, OneTransactionPerSubcommand)
{
    // bob becomes user 2 and eve user 3, and the queries below rely on the 2.
    ASSERT_EQ(ctl({"user", "add", "bob", "--", "add", "eve"}).status, 0);
    ASSERT_EQ(ctl({"group", "add", "ops", "--", "add", "devs"}).status, 0);

    // bob is valid and comes first in the list, so the count of 0 below shows that ghost was
    // looked up before bob's membership was written.
    const Outcome unknown = ctl({"group", "add-user", "ops", "bob,ghost"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "\nNo user with the name 'ghost'\n");
    const Outcome no_group = ctl({"group", "add-user", "nogroup", "bob"});
    EXPECT_EQ(no_group.err, "\nNo group with the name 'nogroup'\n");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_user_groups WHERE user_id=2")), QStringLiteral("0"));

    // The first subcommand is committed and stays, the second fails, and the third never runs: the
    // output has no group list.
    const Outcome partly = ctl({"group", "add-user", "ops", "bob", "--", "add-user", "ops", "ghost", "--", "list"});
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(partly.out, "\nUser 'bob' added to the group 'ops'\n");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_user_groups WHERE user_id=2")), QStringLiteral("1"));

    // A service set-permissions naming an unknown group fails inside and keeps nothing.
    const Outcome inside = ctl({"service", "set-permissions", "jq", "r", "devs,nope"});
    EXPECT_EQ(inside.status, 1);
    EXPECT_EQ(inside.out, "");
    EXPECT_EQ(inside.err, "\nNo group with the name 'nope'\n");
    EXPECT_EQ(MASK("devs", "jq"), QStringLiteral("<none>"));

    // The database refuses the membership in "zzz" (a trigger): the user, its password and its
    // other membership are rolled back, and no notice claims otherwise.
    ASSERT_EQ(ctl({"group", "add", "zzz"}).status, 0);
    // Each engine needs its own way to fail an insert from a trigger. In all three only a
    // membership in "zzz" is refused, so the one in "ops" is accepted and has to be undone by the
    // rollback.
    switch (GetParam()) {
    case VDb::Type::Sqlite:
        sql(QStringLiteral("CREATE TRIGGER {p}_refuse BEFORE INSERT ON {p}_user_groups WHEN NEW.group_id=(SELECT id "
                           "FROM {p}_groups WHERE name='zzz') BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
        break;
    case VDb::Type::Psql:
        // PostgreSQL triggers call a function, which must exist before the trigger is created.
        // RETURN NEW lets the other rows be inserted.
        sql(QStringLiteral("CREATE FUNCTION {p}_refuse() RETURNS trigger AS $$ BEGIN IF NEW.group_id=(SELECT id FROM "
                           "{p}_groups WHERE name='zzz') THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; "
                           "END $$ LANGUAGE plpgsql"));
        sql(QStringLiteral("CREATE TRIGGER {p}_refuse BEFORE INSERT ON {p}_user_groups FOR EACH ROW EXECUTE FUNCTION "
                           "{p}_refuse()"));
        break;
    default:
        // This branch serves MariaDB, where SIGNAL with the SQLSTATE 45000 raises a user-defined
        // error that carries the text.
        sql(QStringLiteral("CREATE TRIGGER {p}_refuse BEFORE INSERT ON {p}_user_groups FOR EACH ROW BEGIN IF "
                           "NEW.group_id=(SELECT id FROM {p}_groups WHERE name='zzz') THEN SIGNAL SQLSTATE '45000' SET "
                           "MESSAGE_TEXT='refused by test'; END IF; END"));
        break;
    }
    // The second subcommand adds a user who must not appear either, because the run stops at the
    // first failure.
    const Outcome refused = ctl({"user", "add", "dave", "-p", "pw-2", "-g", "zzz,ops", "--", "add", "never"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Failed to add user to the group: "), std::string::npos) << refused.err;
    // The engines word their errors differently around the trigger's text, so the two fixed parts
    // are searched for separately.
    EXPECT_NE(refused.err.find("refused by test"), std::string::npos) << refused.err;
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_users WHERE name IN ('dave','never')")), QStringLiteral("0"));
    // The two memberships are bob's in ops and the one that was there before the test added any.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_user_groups")), QStringLiteral("2"));
    // In PostgreSQL the function is an object of its own that outlives the trigger's table.
    // CASCADE is needed because the trigger still depends on it.
    if (GetParam() == VDb::Type::Psql)
        sql(QStringLiteral("DROP FUNCTION {p}_refuse() CASCADE"));
    EXPECT_EQ(dangling(), 0);
}

// Every TEST_P above runs once per engine, with the engine available from GetParam(), so expected
// texts have to hold for all three.
INSTANTIATE_TEST_SUITE_P(Engines, AccessCommands,
                         ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql), engine_name);
