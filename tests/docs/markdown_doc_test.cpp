// The Markdown documents of the tree as a reader meets them on GitHub: every relative link and
// anchor resolves, the README stays a front door, and no document runs on for pages without a
// heading. The checker itself is tested on small documents first, so that a check that passes is
// known to be able to fail.

#include "markdown_doc.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using DocCheck::MarkdownDoc;

QString source_dir()
{
    // The environment variable, when set, wins over the path compiled in.
    return qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR));
}

// The documents a reader of the tree meets: the Markdown files at the top and under docs/.
QStringList tree_documents(const QString& root)
{
    QStringList files = QDir(root).entryList({QStringLiteral("*.md")}, QDir::Files);
    for (QDirIterator it(root + QStringLiteral("/docs"), {QStringLiteral("*.md")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        files << QDir(root).relativeFilePath(it.next());
    // The directory iterator promises no order; sorting makes the reports come out the same on
    // each run.
    files.sort();
    return files;
}

bool write(const QString& path, const QByteArray& text)
{
    // Opening a file for writing does not create its folders, so they are made first. The result
    // is true only if the file opened and took all the bytes.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

TEST(DocsMarkdown, HeadingsGiveGitHubsAnchors)
{
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"Quick start (fresh Debian 12 machine)", "quick-start-fresh-debian-12-machine"},
        {"Requests in progress: idle, time-out and expiry", "requests-in-progress-idle-time-out-and-expiry"},
        {"`jq.add_job`", "jqadd_job"},
        {"The control tool `orreryctl`", "the-control-tool-orreryctl"},
        {"What an import changes, and what a failure leaves", "what-an-import-changes-and-what-a-failure-leaves"},
        {"See [the guide](docs/guide/README.md) first", "see-the-guide-first"},
        {"Größe & Ünïcode", "größe--ünïcode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkdownDoc::slug(QString::fromUtf8(c.heading)), QString::fromUtf8(c.anchor)) << c.heading;

    // The last heading's own slug, "errors-1", is already taken by the second heading, so it has
    // to become "errors-1-1" instead of sharing an anchor.
    const MarkdownDoc doc(QStringLiteral("# Errors\n\n## Errors\n\n### Errors\n\n## Errors-1\n"));
    EXPECT_EQ(doc.anchors(), (QSet<QString>{"errors", "errors-1", "errors-2", "errors-1-1"}));
}

TEST(DocsMarkdown, LinksAreReadOutsideCodeOnly)
{
    const MarkdownDoc doc(QStringLiteral(
        "# Title\n"
        "See [a](a.md), ![img](pic.png) and [`etc/orreryd.ini`](../etc/orreryd.ini \"the sample\").\n"
        "Not `[code](nowhere.md)` nor ``[x](nowhere2.md)``.\n"
        "\n"
        "```text\n"
        "[fenced](nowhere3.md)\n"
        "```\n"
        "\n"
        "    [indented](nowhere4.md)\n"
        "\n"
        "1. a list item\n"
        "   [continued](b.md#part)\n"
        "[ref]: c.md\n"));
    QStringList targets;
    for (const MarkdownDoc::Link& l : doc.links())
        targets << QStringLiteral("%1 %2").arg(l.line).arg(l.target);
    EXPECT_EQ(targets, (QStringList{"2 a.md", "2 pic.png", "2 ../etc/orreryd.ini", "12 b.md#part", "13 c.md"}));
}

TEST(DocsMarkdown, CountsTheLongestStretchWithoutAHeading)
{
    // The cases put the longest stretch between two headings, before the first and after the last.
    // In the third, both fence lines and the '#' line between them count, which makes 3. The last
    // gives 0 only because the final newline opens no further line.
    const struct {
        QString text;
        int longest;
    } cases[] = {
        {QStringLiteral("# A\nx\ny\n# B\nz\n"), 2},
        {QStringLiteral("x\nx\nx\n# A\n"), 3},
        {QStringLiteral("# A\n```\n# not a heading\n```\n"), 3},
        {QStringLiteral("# A\n"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkdownDoc(c.text).longestStretchWithoutHeading(), c.longest) << c.text.toStdString();
}

TEST(DocsMarkdown, FindsEveryKindOfBrokenLink)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The tree is a subfolder so that outside.md can lie beside it: "../outside.md" then names a
    // file that exists, and the link fails for leaving the tree, not for a missing file.
    const QString root = tmp.filePath(QStringLiteral("tree"));
    // The links on the third line must all pass, and those on the fourth must all fail.
    // "/docs/guide.md" would exist if read from the tree's root, so its failure shows that the
    // form alone is refused.
    ASSERT_TRUE(write(root + "/README.md", "# Top\n\n"
                                           "[guide](docs/guide.md), [part](docs/guide.md#a-part), [folder](docs), "
                                           "[web](https://example.com/x.md), [mail](mailto:a@b), [self](#top)\n"
                                           "[gone](docs/missing.md), [bad anchor](docs/guide.md#no-such-part), "
                                           "[own bad](#nowhere), [root](/docs/guide.md), [out](../outside.md), "
                                           "[file anchor](etc/sample.ini#x)\n"));
    ASSERT_TRUE(write(root + "/docs/guide.md", "# Guide\n\n## A part\n\nBack to [the top](../README.md#top).\n"));
    ASSERT_TRUE(write(root + "/etc/sample.ini", "; sample\n"));
    ASSERT_TRUE(write(tmp.filePath("outside.md"), "# Outside\n"));

    const QStringList problems = DocCheck::broken_links(root, {"README.md", "docs/guide.md"});
    QStringList broken;
    // A problem reads like "README.md:4: docs/missing.md: no such file or folder"; cut at ": ",
    // field 1 is the link's target.
    for (const QString& p : problems)
        broken << p.section(QStringLiteral(": "), 1, 1);
    EXPECT_EQ(broken, (QStringList{"docs/missing.md", "docs/guide.md#no-such-part", "#nowhere", "/docs/guide.md",
                                   "../outside.md", "etc/sample.ini#x"}))
        << problems.join('\n').toStdString();
}

TEST(DocsTree, EveryRelativeLinkAndAnchorResolves)
{
    const QString root = source_dir();
    const QStringList files = tree_documents(root);
    // An empty list of documents would yield no problems and pass, so two known documents must be
    // in it before the result means anything.
    ASSERT_TRUE(files.contains(QStringLiteral("README.md"))) << root.toStdString();
    ASSERT_TRUE(files.contains(QStringLiteral("docs/API.md")));
    const QStringList problems = DocCheck::broken_links(root, files);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

TEST(DocsTree, TheReadmeIsAFrontDoorAndNoDocumentRunsOnWithoutAHeading)
{
    const QString root = source_dir();
    for (const QString& name : tree_documents(root)) {
        QFile f(QDir(root).filePath(name));
        // A failed ASSERT ends the whole test here, while the EXPECT checks below go on to the
        // other documents and report all that are too long.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        const MarkdownDoc doc(QString::fromUtf8(f.readAll()));
        EXPECT_LE(doc.longestStretchWithoutHeading(), 150)
            << name.toStdString() << " has a stretch of " << doc.longestStretchWithoutHeading()
            << " lines without a heading: give the topic headings a reader can scan";
        // Names are relative to the root, so a README.md in a folder under docs/ does not match
        // and is held to the stretch limit alone.
        if (name == QLatin1String("README.md")) {
            EXPECT_LE(doc.lineCount(), 400) << "README.md is the front door: move topics into docs/guide/";
        }
    }
}

} // namespace
