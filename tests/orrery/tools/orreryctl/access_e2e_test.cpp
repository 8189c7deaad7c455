// The access module through the real binary on a user database made by orreryd, on SQLite,
// PostgreSQL and MariaDB: every subcommand with both streams, the permission rules, the columns,
// the effective permissions, and one transaction per subcommand.

#include "access_fixture.h"

#include <string>
#include <vector>

using namespace AccessTest;

namespace {

const std::string WARN_PASSWORD = "\nWarning: a password given on the command line can be seen by other local users\n";

std::string user_row(int id, bool is_default, const std::string& name, const std::string& status,
                     const std::string& comment)
{
    return "\t" + std::to_string(id) + "\t" + (is_default ? "*" : "") + pad(name, 32) + "\t" + pad(status, 29) +
           "\t" + comment + "\n";
}

std::string group_row(int id, bool is_default, const std::string& name, bool disabled, const std::string& comment)
{
    return "\t" + std::to_string(id) + "\t" + (is_default ? "*" : "") + pad(name, 32) + "\t" +
           pad(disabled ? "disabled" : "", 8) + "\t" + comment + "\n";
}

std::string permission_line(const std::string& service, const std::string& group, const std::string& letters)
{
    return "\t" + service + "\t" + pad(group, 32) + "\t" + letters + "\n";
}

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
        EXPECT_EQ(dangling(), 0);
    }
};

TEST_P(AccessCommands, EverySubcommand)
{
    const std::string all_services =
        "\nSERVICES:\n\t1\t" + pad("conf", 32) + "\t" + pad("", 8) + "\tConfiguration\n\t3\t" + pad("ct", 32) + "\t" +
        pad("", 8) + "\tCode Tracing\n\t6\t" + pad("fleet", 32) + "\t" + pad("", 8) + "\tPHP nodes fleet\n\t5\t" +
        pad("jq", 32) + "\t" + pad("", 8) + "\tJob Queue\n\t2\t" + pad("kite", 32) + "\t" + pad("", 8) +
        "\tKite\n\t4\t" + pad("mon", 32) + "\t" + pad("", 8) + "\tMonitoring\n";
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

INSTANTIATE_TEST_SUITE_P(Engines, AccessCommands,
                         ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql), engine_name);
