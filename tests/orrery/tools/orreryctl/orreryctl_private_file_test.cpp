// The one way the tool writes a file: which targets are refused before anything is written, the
// new owner-only file renamed over the old one (a reader of the old file never sees the new
// bytes), nothing left beside the target when a write is not committed, and FIFOs written in place.

#include "orreryctl_private_file.h"
#include "qt_print.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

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

TEST_F(PrivateFileTest, AFifoIsWrittenInPlace)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    QByteArray received;
    std::thread reader([&] {
        QFile f(path("fifo"));
        if (f.open(QIODevice::ReadOnly))
            received = f.readAll();
    });
    {
        PrivateFile file(path("fifo"));
        if (!file.open()) {
            ADD_FAILURE() << file.error().toStdString();
            // The reader waits for a writer.
            ::close(::open(QFile::encodeName(path("fifo")).constData(), O_WRONLY | O_CLOEXEC));
        } else {
            EXPECT_TRUE(file.write("through the pipe\n"));
            EXPECT_TRUE(file.commit()) << file.error().toStdString();
        }
    }
    reader.join();
    EXPECT_EQ(received, "through the pipe\n");
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path("fifo")).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(), QStringList{"fifo"});
}
