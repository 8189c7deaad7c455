#pragma once
// The stores that keep PHP request ids (monitoring's requests, code tracing's traces), registered
// as "IRequestIdHolder" one after another: each store looks up the holder registered before it,
// registers itself in its place and answers for both, and puts its predecessor back when it goes
// (VornPHPX::RequestIdHolder does all of it). What hands out request ids asks the chain at its
// start, before its first id, so that no id that a store holds is handed out again, whatever
// happened to the counter's own record (a file lost or damaged by a crash).

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT IRequestIdHolder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The highest request id in from..to (1 <= from <= to <= 2147483647) that this store, or one
    // registered before it, holds; 0 for none. Main thread, from the end of the stores' init on.
    // Throws VException naming the store's database and the reason.
    virtual unsigned int highestRequestId(unsigned int from, unsigned int to) = 0;
};

} // namespace VornPHPX

#define VornPHPX_IRequestIdHolder_iid ORRERY_IID_PREFIX "VornPHPX.IRequestIdHolder/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IRequestIdHolder, VornPHPX_IRequestIdHolder_iid)
