#pragma once
// JSON-RPC messages of a given shape and size, and the heap that parsing them takes (glibc), for
// the tests and the bench of the cost that the daemon estimates before a parse.

#include <QString>

#include <malloc.h>

namespace JsonShapes {

// The bytes in use on the heap now, the large blocks mapped on their own included.
inline qint64 heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// An object whose params are `element` again and again, about `chars` long; or a batch of calls
// that carry one each.
inline QString message(const QString& element, qsizetype chars, bool batch)
{
    QString text;
    if (batch) {
        text = QStringLiteral("[");
        for (int i = 0; text.size() < chars; ++i)
            text += QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"x.y","params":[%2]},)").arg(i).arg(element);
        text.back() = QLatin1Char(']');
        return text;
    }
    text = QStringLiteral(R"({"jsonrpc":"2.0","id":1,"method":"x","params":[)");
    while (text.size() < chars)
        text += element + QLatin1Char(',');
    text.back() = QLatin1Char(']');
    return text + QLatin1Char('}');
}

} // namespace JsonShapes
