/*
 * Quotes each string, so empty entries and spaces stay visible in failure messages.
 */
#pragma once
// Readable GoogleTest output for Qt's strings.

#include <QString>
#include <QStringList>

#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must share QString's
// namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i)
        *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << '}';
}
QT_END_NAMESPACE
