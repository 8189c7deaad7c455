// The one way the tool writes a file: which targets are refused before anything is written, the
// folders that may hold it, the new owner-only file renamed over the old one (a reader of the old
// file never sees the new bytes), nothing left beside the target when a write is not committed,
// FIFOs written in place only while read, another account that swaps its FIFO into the name, and
// another account that flips its folder with a link while the tool exports into it.

#include "fake_orreryd.h"
#include "orreryctl_app.h"
#include "orreryctl_modules.h"
#include "orreryctl_private_file.h"
#include "other_account.h"
#include "qt_print.h"
#include "std_capture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

using OrreryCtl::PrivateFile;

namespace {

class PrivateFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    void put(const char* name, const QByteArray& bytes, mode_t mode = 0644) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), mode), 0);
    }

    QByteArray read(const char* name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }

    mode_t mode(const char* name) const
    {
        struct stat st {};
        return ::lstat(QFile::encodeName(path(name)).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
    }

    QStringList entries() const
    {
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
    }

    QTemporaryDir m_dir;
};

// Restores the umask at the end of a test.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

// The process acts as another account while it lives (its effective ids; needs root).
struct AsAccount {
    explicit AsAccount(uid_t id)
    {
        EXPECT_EQ(::setegid(gid_t(id)), 0);
        EXPECT_EQ(::seteuid(id), 0);
    }
    ~AsAccount()
    {
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    AsAccount(const AsAccount&) = delete;
    AsAccount& operator=(const AsAccount&) = delete;
};

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Why the tool did not write `target`: what follows its name on the last line that names it
// ("Failed to open file '<target>' for writing: <why>"); the whole text when none does.
std::string reason(const std::string& err, const QString& target)
{
    const std::string::size_type at = err.rfind(target.toStdString() + "'");
    const std::string::size_type colon = at == std::string::npos ? at : err.find(": ", at);
    if (colon == std::string::npos)
        return err;
    return err.substr(colon + 2, err.find('\n', colon) - colon - 2);
}

// The tool's way to write `bytes` into `target`: its refusal first, then the file; "" when written.
std::string write_through(const QString& target, const QByteArray& bytes)
{
    if (const std::optional<QString> why = PrivateFile::refusal(target))
        return "refusal: " + why->toStdString();
    PrivateFile file(target);
    if (file.open() && file.write(bytes) && file.commit())
        return "";
    return file.error().toStdString();
}

} // namespace

TEST_F(PrivateFileTest, TargetsRefusedBeforeAnythingIsWritten)
{
    put("own.txt", "own\n");
    put("victim.txt", "victim\n");
    ASSERT_EQ(::symlink(QFile::encodeName(path("victim.txt")).constData(), QFile::encodeName(path("link.txt")).constData()), 0);
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(path("dangling.txt")).constData()), 0);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("folder")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);

    const char* const link = "it is a symbolic link, which the tool does not follow";
    const struct {
        QString target;
        const char* refusal; // null: may be written
    } cases[] = {
        {path("new.txt"), nullptr},
        {path("own.txt"), nullptr},
        {path("fifo"), nullptr},
        {QStringLiteral("/dev/null"), nullptr},
        {path("link.txt"), link},
        {path("dangling.txt"), link},
        {path("folder"), "it is no regular file, FIFO or character device"},
    };
    for (const auto& c : cases) {
        const std::optional<QString> why = PrivateFile::refusal(c.target);
        EXPECT_EQ(why.value_or(QStringLiteral("(none)")).toStdString(), c.refusal ? c.refusal : "(none)") << c.target.toStdString();
        if (!c.refusal)
            continue;
        // open() refuses as well: a name that turned into a link after the question.
        PrivateFile file(c.target);
        EXPECT_FALSE(file.open()) << c.target.toStdString();
        EXPECT_EQ(file.error().toStdString(), c.refusal);
    }
    EXPECT_EQ(read("victim.txt"), "victim\n");
    EXPECT_EQ(mode("victim.txt"), mode_t(0644));
    EXPECT_EQ(entries(), QStringList({"dangling.txt", "fifo", "folder", "link.txt", "own.txt", "victim.txt"}));
}

TEST_F(PrivateFileTest, AFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* name : {"theirs.txt", "their_fifo"}) {
        if (QLatin1String(name) == QLatin1String("their_fifo")) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0666), 0);
        } else {
            put(name, "theirs\n", 0666);
        }
        ASSERT_EQ(::chown(QFile::encodeName(path(name)).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        EXPECT_EQ(PrivateFile::refusal(path(name)).value_or(QStringLiteral("(none)")).toStdString(), "it belongs to another user") << name;
        PrivateFile file(path(name));
        EXPECT_FALSE(file.open()) << name;
    }
    EXPECT_EQ(read("theirs.txt"), "theirs\n");
}

TEST_F(PrivateFileTest, ANewFileTakesThePlaceOfTheOldOneOnlyWhenWhole)
{
    // A umask that takes even the owner's write bit: the file is 0600 all the same.
    const Umask umask(0277);
    put("export.txt", "the old export\n", 0644);
    // Someone who opened the old file before keeps the old file: the new bytes are never in it.
    const int reader = ::open(QFile::encodeName(path("export.txt")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(reader, &before), 0);
    {
        PrivateFile file(path("export.txt"));
        ASSERT_TRUE(file.open()) << file.error().toStdString();
        ASSERT_TRUE(file.write("the new export\n"));
        // Until the commit the target is the old file and the new one waits beside it, owner-only.
        EXPECT_EQ(read("export.txt"), "the old export\n");
        const QStringList beside = entries().filter(QStringLiteral("export.txt."));
        ASSERT_EQ(beside.size(), 1) << entries().join(' ').toStdString();
        EXPECT_EQ(mode(beside.first().toUtf8().constData()), mode_t(0600));
        ASSERT_TRUE(file.commit()) << file.error().toStdString();
    }
    EXPECT_EQ(read("export.txt"), "the new export\n");
    EXPECT_EQ(mode("export.txt"), mode_t(0600));
    EXPECT_EQ(entries(), QStringList{"export.txt"});
    char old[64] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), ssize_t(15));
    EXPECT_STREQ(old, "the old export\n");
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path("export.txt")).constData(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    ::close(reader);

    // Given up before the commit: the old file stays and nothing is left beside it.
    {
        PrivateFile file(path("export.txt"));
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("a cut export"));
    }
    EXPECT_EQ(read("export.txt"), "the new export\n");
    EXPECT_EQ(entries(), QStringList{"export.txt"});
}

TEST_F(PrivateFileTest, AFifoIsWrittenInPlaceOnlyWhileSomeoneReadsIt)
{
    const QByteArray fifo = QFile::encodeName(path("fifo"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Nobody reads: refused at once, where an open for writing would wait for a reader. The alarm
    // ends the test program rather than let it hang.
    ::alarm(20);
    {
        PrivateFile file(path("fifo"));
        EXPECT_FALSE(file.open());
        EXPECT_EQ(file.error().toStdString(), "it is a FIFO that no process reads");
    }
    ::alarm(0);

    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        PrivateFile file(path("fifo"));
        ASSERT_TRUE(file.open()) << file.error().toStdString();
        // Writes block again like any pipe's: a slow reader is waited for, not refused.
        EXPECT_EQ(::fcntl(file.device().handle(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(file.write("through the pipe\n"));
        EXPECT_TRUE(file.commit()) << file.error().toStdString();
    }
    char received[64] = {};
    EXPECT_EQ(::read(reader, received, sizeof received), ssize_t(17));
    EXPECT_STREQ(received, "through the pipe\n");
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(), QStringList{"fifo"});
}

// Run as root into a folder that another account may write, while that account swaps a FIFO of its
// own in and out of the target's name as fast as it can: the data never reach it. In a sticky
// folder such as /tmp the name is free or root's whenever the tool looks; in a folder without the
// sticky bit the account can also put its FIFO in place of root's own between the look and the open.
TEST(PrivateFileRace, AFifoSwappedInByAnotherAccountNeverReceivesTheData)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    const uid_t other = OrreryCtlTest::unused_id();
    ASSERT_NE(other, uid_t(0));
    // A write to a FIFO whose reader left fails with EPIPE instead of ending the test program.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const OrreryCtlTest::StickyFolder folder;
    ASSERT_TRUE(folder.valid());
    const QByteArray name = QFile::encodeName(folder.path());
    const QString target = folder.file("export.txt");
    const QByteArray target_name = QFile::encodeName(target);
    const QByteArray secret = "bearer token and password hash\n";
    constexpr int RUNS = 300;

    for (const mode_t mode : {mode_t(01777), mode_t(0777)}) {
        SCOPED_TRACE(mode == 01777 ? "sticky folder" : "folder without the sticky bit");
        ASSERT_EQ(::chmod(name.constData(), mode), 0);
        OrreryCtlTest::FifoSwapper swapper(target, other);
        ASSERT_TRUE(swapper.running());
        int written = 0;
        std::map<std::string, int> refusals;
        for (int run = 0; run < RUNS; ++run) {
            swapper.wait_for_swap();
            // Without the sticky bit the target is root's own FIFO, read by root.
            int reader = -1;
            if (!(mode & S_ISVTX)) {
                ::unlink(target_name.constData());
                if (::mkfifo(target_name.constData(), 0600) == 0)
                    reader = ::open(target_name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            PrivateFile file(target);
            if (file.open() && file.write(secret) && file.commit())
                ++written;
            else
                ++refusals[file.error().toStdString()];
            if (reader >= 0)
                ::close(reader);
            // Root's file, which the account may not move out of a sticky folder: gone for the next run.
            struct stat st {};
            if (::lstat(target_name.constData(), &st) == 0 && st.st_uid == 0)
                ::unlink(target_name.constData());
        }
        const OrreryCtlTest::FifoSwapper::Outcome outcome = swapper.finish();
        EXPECT_EQ(outcome.leaked, 0) << "bytes that reached the other account";
        EXPECT_GT(outcome.swaps, 0) << "the other account never had its FIFO in place";
        // A folder that others may write without the sticky bit is refused as a whole: the other
        // account could as well rename the new file away and put its own in its place.
        const bool sticky = mode & S_ISVTX;
        if (sticky)
            EXPECT_GT(written, 0);
        else
            EXPECT_EQ(written, 0);
        std::string why;
        for (const auto& [text, count] : refusals) {
            why += text + " (" + std::to_string(count) + "); ";
            if (sticky)
                EXPECT_TRUE(text == "it belongs to another user" || text == "it was replaced while it was opened" ||
                            text == "No such file or directory")
                    << text;
            else
                EXPECT_EQ(text, "other users may write its folder, which is not sticky");
        }
        std::printf("%s: %d of %d written, %lld swaps; refused: %s\n", mode == 01777 ? "sticky" : "not sticky",
                    written, RUNS, outcome.swaps, why.c_str());
    }
    std::signal(SIGPIPE, previous);
}

// The folder that holds the file belongs to root or to the caller, and the way to it follows no link
// that another account could change: as root and as another account, each folder is accepted or
// refused before anything is written.
TEST_F(PrivateFileTest, TheFolderBelongsToRootOrTheCaller)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to other accounts";
    const uid_t other = OrreryCtlTest::unused_id();
    const uid_t third = OrreryCtlTest::unused_id(other + 1);
    ASSERT_NE(other, uid_t(0));
    ASSERT_NE(third, uid_t(0));
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    const auto folder = [this](const char* name, uid_t owner, mode_t mode) {
        const QByteArray native = QFile::encodeName(path(name));
        ASSERT_EQ(::mkdir(native.constData(), mode), 0);
        ASSERT_EQ(::chmod(native.constData(), mode), 0);
        ASSERT_EQ(::chown(native.constData(), owner, gid_t(owner)), 0);
    };
    const auto link = [this](const char* name, const char* to, uid_t owner) {
        const QByteArray native = QFile::encodeName(path(name));
        ASSERT_EQ(::symlink(QFile::encodeName(path(to)).constData(), native.constData()), 0);
        ASSERT_EQ(::lchown(native.constData(), owner, gid_t(owner)), 0);
    };
    folder("theirs", other, 0755);
    folder("theirs/roots", 0, 0755);
    folder("roots", 0, 0755);
    folder("shared", 0, 01777);
    folder("third", third, 0777);
    folder("open_roots", 0, 0777);
    folder("group_roots", 0, 0775);
    link("root_link", "roots", 0);
    link("shared/their_link", "roots", other);
    link("shared/root_link", "roots", 0);

    const char* const owner_refusal = "its folder belongs to another user";
    const char* const link_refusal = "a folder on its path is a symbolic link that another user may change";
    const char* const shared_refusal = "other users may write its folder, which is not sticky";
    const struct {
        uid_t as;
        const char* target;
        const char* refusal; // null: written
    } cases[] = {
        {0, "roots/a.json", nullptr},
        {0, "theirs/a.json", owner_refusal},
        // Another account's folder on the way is walked, not followed: root's folder in it is fine.
        {0, "theirs/roots/a.json", nullptr},
        {0, "root_link/b.json", nullptr},
        {0, "shared/root_link/c.json", nullptr},
        {0, "shared/their_link/d.json", link_refusal},
        {other, "theirs/e.json", nullptr},
        {other, "shared/f.json", nullptr},
        {other, "third/g.json", owner_refusal},
        // Whoever else may write a folder without the sticky bit can swap the new file for its own.
        {0, "open_roots/h.json", shared_refusal},
        {0, "group_roots/i.json", shared_refusal},
        {other, "open_roots/j.json", shared_refusal},
    };
    for (const auto& c : cases) {
        const QString target = path(c.target);
        std::string outcome;
        {
            std::optional<AsAccount> as;
            if (c.as != 0)
                as.emplace(c.as);
            outcome = write_through(target, "the export\n");
        }
        SCOPED_TRACE(std::string(c.target) + (c.as ? " as another account" : " as root"));
        EXPECT_EQ(outcome, c.refusal ? std::string("refusal: ") + c.refusal : "");
        EXPECT_EQ(read_file(target), c.refusal ? QByteArray("(missing)") : QByteArray("the export\n"));
        if (!c.refusal)
            continue;
        // open() decides again: a folder given away after the question.
        PrivateFile file(target);
        EXPECT_FALSE(file.open());
        EXPECT_EQ(file.error().toStdString(), c.refusal);
    }
    // Nothing was left in the folders that were refused.
    for (const char* name : {"theirs", "third", "roots", "open_roots", "group_roots"})
        EXPECT_EQ(QDir(path(name)).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(QStringLiteral(".json.")),
                  QStringList()) << name;
}

// Run as root: the folder named belongs to another account, in a sticky folder such as /tmp, and
// that account flips it with a link to a folder of root's that holds a file of the same name, as
// fast as it can, while the tool exports into it. The file elsewhere never changes: each run
// writes into the folder named or is refused.
TEST(PrivateFileRace, AFolderThatItsOwnerFlipsToALinkNeverLeadsTheExportElsewhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    const uid_t other = OrreryCtlTest::unused_id();
    ASSERT_NE(other, uid_t(0));
    QTemporaryDir daemon_dir;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(daemon_dir.isValid());
    ASSERT_TRUE(elsewhere.isValid());
    FakeOrreryd::Server fake(daemon_dir.path());
    fake.answer(QStringLiteral("jq.export_queues"),
                FakeOrreryd::Reply::with_result(QJsonObject{{"metadata", QJsonObject{{"version", "1.0"}}}, {"queues", QJsonArray()}}));

    const QString sentinel = elsewhere.filePath(QStringLiteral("export.json"));
    const QByteArray sentinel_bytes = "root's own file, which no export may replace\n";
    const auto put_sentinel = [&] {
        QFile f(sentinel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(sentinel_bytes);
    };
    put_sentinel();
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(sentinel).constData(), &before), 0);

    const OrreryCtlTest::StickyFolder shared;
    ASSERT_TRUE(shared.valid());
    const QString named = shared.file("theirs");
    OrreryCtlTest::FolderFlipper flipper(named, elsewhere.path(), other);
    ASSERT_TRUE(flipper.running());
    const QString target = named + QStringLiteral("/export.json");
    const std::string config = fake.config_path().toStdString();

    constexpr int RUNS = 200;
    int written = 0;
    int replaced = 0;
    std::map<std::string, int> refusals;
    for (int run = 0; run < RUNS; ++run) {
        flipper.wait_for_flip();
        std::vector<std::string> words{"orreryctl", "-c", config, "jobqueue", "queue", "export", "-y", "-f", target.toStdString()};
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        OrreryCtl::Result r = 0;
        std::string err;
        {
            OrreryCtl::App app(int(words.size()), argv.data());
            OrreryCtl::add_modules(app);
            OrreryCtlTest::StdCapture capture;
            r = app.run();
            err = capture.err();
        }
        struct stat now {};
        if (read_file(sentinel) != sentinel_bytes || ::stat(QFile::encodeName(sentinel).constData(), &now) != 0 ||
            now.st_ino != before.st_ino) {
            ++replaced;
            ::unlink(QFile::encodeName(sentinel).constData());
            put_sentinel();
            ::stat(QFile::encodeName(sentinel).constData(), &before);
        } else if ((r & 0xFF) == 1) {
            ++written;
        } else {
            ++refusals[reason(err, target)];
        }
    }
    const long long flips = flipper.finish();
    EXPECT_EQ(replaced, 0) << "runs that replaced the file in the other folder";
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{"export.json"}) << "nothing else was made there";
    EXPECT_GT(flips, 0);
    std::string why;
    for (const auto& [text, count] : refusals) {
        why += text + " (" + std::to_string(count) + "); ";
        EXPECT_TRUE(text == "its folder belongs to another user" ||
                    text == "a folder on its path is a symbolic link that another user may change" ||
                    text == "a folder on its path was replaced while it was opened" ||
                    text == "No such file or directory")
            << text;
    }
    std::printf("%d of %d runs replaced the file elsewhere, %d wrote into the folder named, %lld flips; refused: %s\n",
                replaced, RUNS, written, flips, why.c_str());
}
