/*
 * Reads Markdown line by line with regular expressions and checks the relative links it finds
 * against the files on disk. Building a MarkdownDoc does the whole scan in one pass, so its
 * accessors just return stored results. broken_links splits a link's target into path and anchor
 * and tests the path's form, then the file, then the anchor. Parsed documents stay in a hash for
 * the length of the call, because many links may point into one file.
 */
#include "markdown_doc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>

namespace DocCheck {

namespace {

const QRegularExpression& heading_line()
{
    // The text group is lazy, so a closing run of hashes stays out of it: "## Part ##" captures
    // "Part". Without a blank after the opening hashes, as in "#tag", the line is no heading.
    static const QRegularExpression re(QStringLiteral("^ {0,3}(#{1,6})[ \\t]+(.*?)(?:[ \\t]+#+)?[ \\t]*$"));
    return re;
}

const QRegularExpression& code_span()
{
    static const QRegularExpression re(QStringLiteral("(`+)(.+?)\\1"));
    return re;
}

const QRegularExpression& inline_link()
{
    static const QRegularExpression re(QStringLiteral("!?\\[[^\\]]*\\]\\(\\s*<?([^)\\s>]*)>?(?:\\s+\"[^\"]*\")?\\s*\\)"));
    return re;
}

const QRegularExpression& reference_definition()
{
    static const QRegularExpression re(QStringLiteral("^ {0,3}\\[[^\\]]+\\]:\\s*<?([^\\s>]+)>?"));
    return re;
}

bool is_fence(const QString& line)
{
    const QString t = line.trimmed();
    return t.startsWith(QLatin1String("```")) || t.startsWith(QLatin1String("~~~"));
}

} // namespace

QString MarkdownDoc::slug(const QString& heading)
{
    static const QRegularExpression link(QStringLiteral("!?\\[([^\\]]*)\\]\\([^)]*\\)"));
    QString text = heading;
    // This must come before the character filter, which would otherwise let the letters of the
    // link's target into the anchor.
    text.replace(link, QStringLiteral("\\1"));
    text.remove(QLatin1Char('`'));
    text = text.toLower();
    QString out;
    for (const QChar c : std::as_const(text)) {
        // Blanks are not merged: in "a & b" the '&' goes and both blanks stay, which gives "a--b".
        if (c == QLatin1Char(' '))
            out += QLatin1Char('-');
        else if (c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_') || c == QLatin1Char('-'))
            out += c;
    }
    return out;
}

MarkdownDoc::MarkdownDoc(const QString& text)
    : m_lines(text.split(QLatin1Char('\n')))
{
    if (!m_lines.isEmpty() && m_lines.last().isEmpty())
        m_lines.removeLast(); // the final newline ends the last line, it opens none
    QHash<QString, int> seen;
    bool fenced = false, indented = false;
    int stretch = 0;
    for (int i = 0; i < m_lines.size(); ++i) {
        const QString& line = m_lines[i];
        const bool blank = line.trimmed().isEmpty();
        if (is_fence(line)) {
            fenced = !fenced;
            ++stretch;
            continue;
        }
        // An indented code block starts after a blank line; list items here indent by two or three.
        indented = !blank && line.startsWith(QLatin1String("    ")) &&
                   (indented || i == 0 || m_lines[i - 1].trimmed().isEmpty());
        if (fenced || indented) {
            ++stretch;
            continue;
        }
        const QRegularExpressionMatch h = heading_line().match(line);
        if (h.hasMatch()) {
            m_longestStretch = std::max(m_longestStretch, stretch);
            stretch = 0;
            // A repeated heading gets "-1", "-2", ... as GitHub numbers them (github-slugger).
            const QString base = slug(h.captured(2));
            QString anchor = base;
            // seen holds the last number tried for a base. The headings Errors, Errors, Errors-1
            // give "errors", "errors-1" and "errors-1-1", because a generated anchor is entered
            // too and starts its own count at 0.
            while (seen.contains(anchor))
                anchor = base + QLatin1Char('-') + QString::number(++seen[base]);
            seen.insert(anchor, 0);
            m_anchors.insert(anchor);
        } else {
            ++stretch;
        }
        QString prose = line;
        // Code spans are replaced before links are looked for, so a link inside one is not read,
        // and a ']' inside code cannot end a link's text early.
        prose.replace(code_span(), QStringLiteral("x"));
        const QRegularExpressionMatch def = reference_definition().match(prose);
        if (def.hasMatch()) {
            m_links.append({i + 1, def.captured(1)});
            continue;
        }
        for (auto it = inline_link().globalMatch(prose); it.hasNext();)
            m_links.append({i + 1, it.next().captured(1)});
    }
    // No heading closes the last stretch, so it is compared here.
    m_longestStretch = std::max(m_longestStretch, stretch);
}

QStringList broken_links(const QString& root, const QStringList& files)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QString top = QDir(root).canonicalPath();
    QHash<QString, MarkdownDoc> docs;
    auto doc_of = [&docs](const QString& path) -> const MarkdownDoc* {
        auto it = docs.find(path);
        if (it == docs.end()) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                return nullptr;
            it = docs.insert(path, MarkdownDoc(QString::fromUtf8(f.readAll())));
        }
        return &it.value();
    };

    QStringList problems;
    for (const QString& name : files) {
        const QString path = QDir(top).filePath(name);
        const MarkdownDoc* doc = doc_of(path);
        if (!doc) {
            problems << name + QStringLiteral(": cannot be read");
            continue;
        }
        const QList<MarkdownDoc::Link> links = doc->links(); // doc_of may grow the hash
        for (const MarkdownDoc::Link& link : links) {
            const QString where = QStringLiteral("%1:%2: %3: ").arg(name).arg(link.line).arg(link.target);
            if (link.target.isEmpty() || scheme.match(link.target).hasMatch())
                continue;
            const qsizetype hash = link.target.indexOf(QLatin1Char('#'));
            // The split comes before the decoding, so an escaped "%23" stays part of the file
            // name. "docs/guide.md#a-part" splits at index 13; "#top" splits at 0 and leaves the
            // file part empty.
            const QString file_part = QUrl::fromPercentEncoding(link.target.left(hash < 0 ? link.target.size() : hash).toUtf8());
            const QString anchor = hash < 0 ? QString() : QUrl::fromPercentEncoding(link.target.mid(hash + 1).toUtf8());
            // Without this check "/docs/guide.md" in a top-level document would be joined to that
            // document's folder, lose the doubled slash in cleanPath and pass as an existing file.
            if (file_part.startsWith(QLatin1Char('/'))) {
                problems << where + QStringLiteral("starts at the root; write it relative to the document");
                continue;
            }
            const QString target = file_part.isEmpty() ? path
                                                       : QDir::cleanPath(QFileInfo(path).absolutePath() + QLatin1Char('/') + file_part);
            const QFileInfo info(target);
            if (!info.exists()) {
                problems << where + QStringLiteral("no such file or folder");
                continue;
            }
            // Both sides are canonical, so a symbolic link that leads out of the tree is caught as
            // well. The added slashes let the top folder itself pass and keep a sibling such as
            // "tree-old" from matching "tree". A missing file has no canonical path, hence the
            // existence check first.
            if (!(info.canonicalFilePath() + QLatin1Char('/')).startsWith(top + QLatin1Char('/'))) {
                problems << where + QStringLiteral("leaves the source tree");
                continue;
            }
            if (anchor.isEmpty())
                continue;
            if (!info.isFile() || !target.endsWith(QLatin1String(".md"))) {
                problems << where + QStringLiteral("an anchor in something that is no Markdown document");
                continue;
            }
            const MarkdownDoc* other = doc_of(target);
            if (!other || !other->anchors().contains(anchor))
                problems << where + QStringLiteral("no heading makes the anchor '%1'").arg(anchor);
        }
    }
    return problems;
}

} // namespace DocCheck
