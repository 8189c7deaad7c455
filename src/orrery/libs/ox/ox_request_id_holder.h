#pragma once
// One store's link in the chain of "IRequestIdHolder": it answers with the highest of what its
// store holds and what the holders registered before it hold.

#include "irequestidholder.h"

#include <QString>

#include <functional>

namespace VornPHPX {

class IApplication;

class OX_EXPORT RequestIdHolder : public IRequestIdHolder
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IRequestIdHolder)
public:
    // The store's own answer, as highestRequestId asks it (throws VException).
    using Highest = std::function<unsigned int(unsigned int from, unsigned int to)>;

    // `where` names the store's database in its failures (its file, or its server).
    RequestIdHolder(Highest highest, QString where, QObject* parent = nullptr);

    // In init: registers in the place of the holder registered before, which it then answers for.
    void join(IApplication* app);
    // In finalize (plug-ins finalize in the reverse order of their init): puts that holder back.
    void leave(IApplication* app);

    unsigned int highestRequestId(unsigned int from, unsigned int to) override;

private:
    Highest m_highest;
    QString m_where;
    IRequestIdHolder* m_previous = nullptr;
    bool m_joined = false;
};

} // namespace VornPHPX
