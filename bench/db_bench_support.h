/*
 * Takes a benchmark from an engine's name to a filled database, measures child processes against
 * it and clears up afterwards. engine() turns the name and the environment into an Engine, which
 * prepare() writes out as an ini file before it creates the schemas and inserts the rows. client()
 * builds a command line from the same environment and hands it to run(), which forks, waits and
 * reports. drop() loads the ini file that prepare() left in the folder, so it comes last and needs
 * that file still in place.
 */
#pragma once
// What the database-command benchmarks share: a child program run with its standard output in a
// file (wall time, peak resident size), the engines (SQLite; PostgreSQL and MariaDB from the
// ORRERY_TEST_PG_* and ORRERY_TEST_MYSQL_* environment that tests/services/start.sh writes), their
// own clients, and the six databases made by the plug-ins' own schema code with N requests and five
// headers each in the request-inspection database.

#include <kite_db_schema.h>
#include <ox_conf_db.h>
#include <ox_ct_db_schema.h>
#include <ox_jq_db.h>
#include <ox_monitor_db.h>
#include <ox_sess_db.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <QFile>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace DbBench {

// Sizes the header list in prepare(). Raising it without adding strings there would leave null
// pointers in the list; lowering it stops the code from compiling.
constexpr int k_headers = 5;

struct Child {
    double seconds = 0;
    // Taken from ru_maxrss, which Linux reports in KiB.
    long peak_kib = 0;
    // The exit code, or -1 when the child did not exit normally, for example when a signal ended
    // it. 127 is what the child returns if the program could not be started.
    int status = -1;
};

// Runs a program with its standard output in a file; wall time and peak resident size.
inline Child run(const std::vector<std::string>& argv, const QString& output, const std::vector<std::string>& env = {})
{
    // The clock starts before the fork, so the time covers process creation and program loading as
    // well as the work itself.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The file is emptied on each run. Standard error is not redirected and still reaches the
        // caller's terminal.
        const int fd = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        // putenv() keeps the pointer instead of copying the string, which holds here because env
        // lives until the exec. It happens in the child, so the parent's environment stays
        // unchanged.
        for (const std::string& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp() finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    Child c;
    // wait4() fills this for the one child waited for, so an earlier, larger child does not hide
    // the peak of this one.
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.peak_kib = usage.ru_maxrss;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

struct Engine {
    const char* name;
    QStringList directives; // without the "orreryd." prefix
    // Empty for SQLite, which is how drop() knows there is nothing to remove on a server.
    QString prefix;         // the global table prefix on a server
    bool mysql = false;
};

// A variable of the test servers' environment: "PG" or "MYSQL", then "HOST", "PORT"...
inline std::string server_var(const char* server, const char* suffix)
{
    return qEnvironmentVariable((std::string("ORRERY_TEST_") + server + "_" + suffix).c_str()).toStdString();
}

// "sqlite", "psql" or "mysql"; false for a server without its environment.
inline bool engine(const char* name, Engine& e)
{
    // Only the pointer is stored, so the caller's string must outlive the Engine.
    e.name = name;
    if (std::string(name) == "sqlite")
        return true;
    // Names other than "sqlite" and "mysql" are treated as PostgreSQL.
    e.mysql = std::string(name) == "mysql";
    const char* server = e.mysql ? "MYSQL" : "PG";
    const auto var = [server](const char* suffix) { return QString::fromStdString(server_var(server, suffix)); };
    if (var("HOST").isEmpty())
        return false;
    // The process id keeps parallel runs on one server apart and gives drop() a pattern for
    // finding this run's tables.
    e.prefix = QStringLiteral("bench_%1").arg(::getpid());
    e.directives = {e.mysql ? "database.type=mysql" : "database.type=psql", "database.hostname=" + var("HOST"),
                    "database.port=" + var("PORT"), "database.username=" + var("USER"),
                    "database.password=" + var("PASSWORD"), "database.dbname=" + var("DB"),
                    "database_prefix=" + e.prefix};
    if (!e.mysql)
        e.directives << "database.sslmode=disable";
    return true;
}

// The server's own client running `statements`, with its password in the environment.
inline Child client(const Engine& e, const std::vector<std::string>& statements, const QString& output)
{
    // Meant for the two servers: an Engine without the mysql flag goes to psql. The password
    // travels in the environment, not on the command line.
    std::vector<std::string> argv;
    std::vector<std::string> env;
    if (e.mysql) {
        const auto var = [](const char* suffix) { return server_var("MYSQL", suffix); };
        // --quick prints rows as they arrive instead of holding the whole result, which would
        // otherwise count towards the client's peak memory.
        argv = {"mariadb", "-h", var("HOST"), "-P", var("PORT"), "-u", var("USER"), "--local-infile=1", "--batch",
                "--quick", "--skip-column-names", var("DB")};
        env = {"MYSQL_PWD=" + var("PASSWORD")};
        // This client gets one string with each statement ended by a semicolon, so two statements
        // a and b become "a;b;". psql below takes a separate -c for each.
        std::string all;
        for (const std::string& statement : statements)
            all += statement + ";";
        argv.push_back("-e");
        argv.push_back(all);
    } else {
        const auto var = [](const char* suffix) { return server_var("PG", suffix); };
        argv = {"psql", "-h", var("HOST"), "-p", var("PORT"), "-U", var("USER"), "-d", var("DB"), "-q", "-v",
                "ON_ERROR_STOP=1"};
        env = {"PGPASSWORD=" + var("PASSWORD")};
        for (const std::string& statement : statements) {
            argv.push_back("-c");
            argv.push_back(statement);
        }
    }
    return run(argv, output, env);
}

// The configuration file of one run; the six databases made; N requests with their headers.
inline bool prepare(const Engine& e, const QString& dir, int requests)
{
    QFile ini(dir + "/orreryd.ini");
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write(QStringLiteral("orreryd.database.path=%1/db\n").arg(dir).toUtf8());
    for (const QString& d : e.directives)
        ini.write(("orreryd." + d + "\n").toUtf8());
    // Closing flushes the buffered lines, which must be on disk before load() reads the file.
    ini.close();

    const VornPHPX::ConfigFile config = VornPHPX::ConfigFile::load(dir + "/orreryd.ini", "orreryd");
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "MAKE", &manager))
        return false;
    const std::pair<const char*, std::function<bool(VDb::Handler*)>> makers[] = {
        {"user", Session::UserDbSchema::create}, {"conf", Conf::DbSchema::upgrade},
        {"jobqueue", JQ::Db::init_schema},       {"k_ite", KiteDB::Schema::create},
        {"codetracing", CT::DbSchema::init},     {"monitor", Monitor::DbSchema::init}};
    // Paired with makers by index, so both lists need the same order and length.
    const char* prefixes[] = {"user", "conf", "jobqueue", "kite", "codetracing", "monitor"};
    VDb::Handler* kite = nullptr;
    for (size_t i = 0; i < std::size(makers); ++i) {
        VDb::Handler* h = manager->create_handler(makers[i].first, QString::fromLatin1(prefixes[i]));
        if (!h || !makers[i].second(h))
            return false;
        // Index 3 is the k_ite entry, whose handler is used for filling; reordering makers means
        // changing this number too.
        if (i == 3)
            kite = h;
    }

    // Made by the engine itself, so that filling takes seconds, not minutes.
    const bool sqlite = manager->type() == VDb::Type::Sqlite;
    // SQLite gets its numbers 1 to N from a recursive query placed ahead of the INSERT. The
    // servers have generators of their own, named in the FROM clause below, and leave this empty.
    // Each form exposes the number as column g.
    const QString series = sqlite ? QStringLiteral("WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s "
                                                   "WHERE g < %1) ")
                                        .arg(requests)
                                  : QString();
    const QString from = sqlite    ? QStringLiteral("FROM s")
                         : e.mysql ? QStringLiteral("FROM (SELECT seq AS g FROM seq_1_to_%1) AS s").arg(requests)
                                   : QStringLiteral("FROM generate_series(1, %1) AS g").arg(requests);
    // A template whose %1 is filled in later with a literal: for "Cookie: sid=" and g = 7 the
    // database yields "Cookie: sid=7". The literal is quoted but not escaped, so it must not
    // contain a single quote.
    const QString cat = e.mysql ? QStringLiteral("CONCAT('%1', g)")
                        : sqlite ? QStringLiteral("'%1' || g")
                                 : QStringLiteral("'%1' || g::text");
    const QString body = e.mysql ? QStringLiteral("CONCAT('<html><body>Order ', g, '</body></html>')")
                                 : cat.arg("<html><body>Order ") + " || '</body></html>'";
    try {
        VDb::Connection c = kite->connection(QString());
        VDb::Connection::Transaction t(c);
        VDb::Query q(c);
        // The ids are set explicitly because the request rows below refer to target 1 and node 1.
        q.exec("INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (1, 'hash', 'https://shop.test/cart')",
               kite->vars());
        q.exec("INSERT INTO {prefix}_nodes (id, name) VALUES (1, 'web-1')", kite->vars());
        q.exec(series + QStringLiteral("INSERT INTO {prefix}_requests (request_id, time_usec, method, target_id, node_id, "
                                       "pid, raw_post_data, http_response_code, content_type, response_body, total_time, "
                                       "memory_usage, memory_peak_usage, memory_limit) SELECT g, 1700000000000000 + g, "
                                       "'POST', 1, 1, 4242, %1, 200, 'text/html; charset=utf-8', %2, 0.125, 2097152, "
                                       "4194304, 134217728 %3")
                            .arg(cat.arg("a=1&b=x&n="), body, from),
               kite->vars());
        // The row number is appended to each of these, so the stored header text differs from
        // request to request.
        const char* headers[k_headers] = {"Host: shop.test", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0",
                                          "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8",
                                          "Cookie: sid=", "X-Request-Id: "};
        for (const char* h : headers)
            q.exec(series + QStringLiteral("INSERT INTO {prefix}_request_headers (request_id, header) SELECT g, %1 %2")
                                .arg(cat.arg(QLatin1String(h)), from),
                   kite->vars());
        // Reached only when every insert went through; an exception skips it and makes prepare()
        // return false.
        t.commit();
    } catch (const VDb::Exception& ex) {
        std::fprintf(stderr, "filling failed: %s\n", ex.what());
        return false;
    }
    return true;
}

inline void drop(const Engine& e, const QString& dir)
{
    if (e.prefix.isEmpty())
        return;
    const VornPHPX::ConfigFile config = VornPHPX::ConfigFile::load(dir + "/orreryd.ini", "orreryd");
    VDb::Manager manager(config, "DROP");
    if (!manager.init())
        return;
    VDb::Handler* h = manager.create_handler("drop", QStringLiteral("x"));
    VDb::Connection c = h->connection(QString());
    VDb::Query q(c);
    // Lets MariaDB drop the tables in any order. The setting belongs to the session, so the drops
    // must run on this same connection.
    if (e.mysql)
        q.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
    // The escaped underscore matches only itself. Unescaped it would match any character, and the
    // prefix bench_12 would also catch the tables of bench_123. Descending order puts VIEW ahead
    // of BASE TABLE, so views go before the tables they read.
    q.exec(QStringLiteral("SELECT table_name, table_type FROM information_schema.tables WHERE table_name LIKE '%1\\_%' "
                          "ORDER BY table_type DESC")
               .arg(e.prefix));
    // The statements are collected before any is run, so the connection is not changing tables
    // while the list is still being read. IF EXISTS covers objects that an earlier CASCADE has
    // already taken along.
    QStringList drops;
    while (q.next())
        drops << QStringLiteral("DROP %1 IF EXISTS %2 CASCADE")
                     .arg(q.value(1).toString() == QLatin1String("VIEW") ? "VIEW" : "TABLE", q.value(0).toString());
    for (const QString& statement : drops)
        VDb::Query(c).exec(statement);
}


} // namespace DbBench
