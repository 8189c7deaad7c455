#pragma once
// The handle shape shared by every request-data record: one explicitly shared pointer to a payload
// that is complete after construction and only read afterwards. Copies share the payload; nothing is
// ever copied on write.

#include <QtCore/QExplicitlySharedDataPointer>

#include <memory>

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

    // What the record costs its sender's bound (Orrery::Charge): held by every copy of the handle,
    // given back when the last goes. Set by the node link before the record is handed on.
    void hold(std::shared_ptr<const void> charge) { m_charge = std::move(charge); }
    const std::shared_ptr<const void>& charge() const { return m_charge; }

protected:
    QExplicitlySharedDataPointer<Payload> d;
    std::shared_ptr<const void> m_charge;
};

} // namespace orrery::data
