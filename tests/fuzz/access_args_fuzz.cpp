// Arbitrary argument lists after "access" on a temporary SQLite user database (made once with the
// session plug-in's schema): only the four results may come back, and after every run each
// membership and permission row names existing rows and no mask is 0. Standard input is empty, so
// a password prompt reads the end of input. Run with -close_fd_mask=3.

#include "access/module_access.h"
#include "fuzz_argv.h"
#include "orreryctl_app.h"

#include <ox_sess_db.h>
#include <vdbmanager.h>
#include <vdbquery.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

QTemporaryDir* g_dir = nullptr;

void make_database(const QString& config_path, const QString& db_dir)
{
    FILE* f = std::fopen(config_path.toLocal8Bit().constData(), "w");
    std::fprintf(f, "orreryd.database.path=%s\n", db_dir.toLocal8Bit().constData());
    std::fclose(f);
    const VornPHPX::ConfigFile config = VornPHPX::ConfigFile::load(config_path, QStringLiteral("orreryd"));
    std::unique_ptr<VDb::Manager> setup;
    if (!VDb::Manager::init(config, QStringLiteral("setup"), &setup))
        std::abort();
    VDb::Handler* handler = setup->create_handler(QStringLiteral("user"), QStringLiteral("user"));
    if (!handler || !Session::UserDbSchema::create(handler))
        std::abort();
}

int dangling()
{
    VDb::Connection c = VDb::Manager::instance()->handler(QStringLiteral("user"))->connection(QStringLiteral("check"));
    VDb::Query q(c);
    q.exec(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM user_user_groups ug WHERE NOT EXISTS (SELECT 1 FROM user_users u WHERE "
        "u.id=ug.user_id) OR NOT EXISTS (SELECT 1 FROM user_groups g WHERE g.id=ug.group_id)) + (SELECT COUNT(*) "
        "FROM user_permissions p WHERE p.permissions=0 OR NOT EXISTS (SELECT 1 FROM user_groups g WHERE "
        "g.id=p.group_id) OR NOT EXISTS (SELECT 1 FROM user_services s WHERE s.id=p.service_id))"));
    return q.next() ? q.value(0).toInt() : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    if (!std::freopen("/dev/null", "r", stdin))
        std::abort();
    g_dir = new QTemporaryDir();
    const QString config = g_dir->filePath(QStringLiteral("orreryd.ini"));
    make_database(config, g_dir->filePath(QStringLiteral("db")));
    ::setenv("ORRERY_CONFIG_FILE", config.toLocal8Bit().constData(), 1);
    ::unsetenv("ORRERY_APPLICATION");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::Argv argv({"orreryctl", "access"}, data, size, 40);

    OrreryCtl::Result r = 0;
    {
        OrreryCtl::App app(argv.argc(), argv.argv());
        app.add_module(new OrreryCtl::ModuleAccess(&app));
        r = app.run();
    }
    if (r != 0 && r != 1 && r != 256 && r != 257)
        std::abort();
    if (VDb::Manager::instance() && dangling() != 0)
        std::abort();
    return 0;
}
