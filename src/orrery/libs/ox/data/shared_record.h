#pragma once
// The handle shape shared by every request-data record: one explicitly shared pointer to a payload
// that is complete after construction and only read afterwards. Copies share the payload; nothing is
// ever copied on write.

#include <QtCore/QExplicitlySharedDataPointer>

namespace orrery::data {

template <class Payload>
class SharedRecord {
public:
    using payload_type = Payload;

    // A fresh, empty payload, so that a handle is never empty in practice (meta-type construction).
    SharedRecord() : d(new Payload) {}
    explicit SharedRecord(Payload* payload) : d(payload) {}

    const Payload* operator->() const { return d.data(); }
    const Payload& operator*() const { return *d; }
    const Payload* data() const { return d.data(); }
    bool isNull() const { return !d; }
    // Whether both handles share one payload.
    bool same(const SharedRecord& other) const { return d == other.d; }

protected:
    QExplicitlySharedDataPointer<Payload> d;
};

} // namespace orrery::data
