#pragma once
// The payload of an array value: its pairs in payload order, whether the keys run 0, 1, 2 ... and
// whether the producer cut it.

#include "ct_value.h"

#include <QList>

#include <utility>

namespace CT {

class ArrayValue
{
public:
    using Pair = std::pair<Value, Value>;

    ArrayValue() = default;
    // The placeholder of a nested array that the producer cut: cut, a list, no pairs.
    static ArrayValue cutPlaceholder();

    bool read(const File::Iterator& it, Cursor& pos, Storage* storage, int depth = 0);

    bool isCut() const { return m_cut; }
    bool isList() const { return m_isList; }
    int32_t count() const { return m_count; }
    const QList<Pair>& pairs() const { return m_pairs; }

    QString toString() const;
    QJsonValue toJson() const;
    QTextStream& print(QTextStream& out) const;

private:
    bool m_cut = false;
    bool m_isList = true;
    int32_t m_count = 0;
    QList<Pair> m_pairs;
};

QTextStream& operator<<(QTextStream& out, const ArrayValue& a);

} // namespace CT
