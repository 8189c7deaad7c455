#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace DocCheck {

// One Markdown document as GitHub renders it, read for what the document checks need: the anchors
// its headings make, the links it holds (outside code), and its longest run of lines without a
// heading.
class MarkdownDoc
{
public:
    struct Link
    {
        int line = 0;   // 1-based
        QString target; // as written between the parentheses (or after a reference's colon)
    };

    explicit MarkdownDoc(const QString& text);

    // GitHub's anchor of a heading's text: inline code and link markup give their text, then
    // lower case, everything but letters, digits, marks, '_', '-' and blanks dropped, each blank a '-'.
    static QString slug(const QString& heading);

    const QSet<QString>& anchors() const { return m_anchors; }
    const QList<Link>& links() const { return m_links; }
    int lineCount() const { return int(m_lines.size()); }
    // The most lines in a row that are no heading (from the top, between headings, to the end).
    int longestStretchWithoutHeading() const { return m_longestStretch; }

private:
    QStringList m_lines;
    QSet<QString> m_anchors;
    QList<Link> m_links;
    int m_longestStretch = 0;
};

// The broken relative links of the Markdown files `files` (paths relative to `root`): a target
// that names no file or folder, an anchor that no heading of its document makes, a path that
// leaves the tree or starts at its root. One line each: "file:line: target: why".
QStringList broken_links(const QString& root, const QStringList& files);

} // namespace DocCheck
