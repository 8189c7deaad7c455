#include "ox_request_id_holder.h"

#include "iapplication.h"
#include "vexception.h"

#include <algorithm>

namespace VornPHPX {

namespace {
constexpr const char* k_name = "IRequestIdHolder";
}

RequestIdHolder::RequestIdHolder(Highest highest, QString where, QObject* parent)
    : IRequestIdHolder(parent), m_highest(std::move(highest)), m_where(std::move(where))
{
}

void RequestIdHolder::join(IApplication* app)
{
    if (m_joined)
        return;
    m_previous = find_interface<IRequestIdHolder>(app, k_name);
    app->registerInterface(k_name, this);
    m_joined = true;
}

void RequestIdHolder::leave(IApplication* app)
{
    if (!m_joined)
        return;
    if (m_previous)
        app->registerInterface(k_name, m_previous);
    else
        app->unregisterInterface(k_name, this);
    m_previous = nullptr;
    m_joined = false;
}

unsigned int RequestIdHolder::highestRequestId(unsigned int from, unsigned int to)
{
    unsigned int own = 0;
    try {
        own = m_highest(from, to);
    } catch (const VException& e) {
        throw VException(QStringLiteral("%1: %2").arg(m_where, QString::fromStdString(e.what())).toStdString());
    }
    return m_previous ? std::max(own, m_previous->highestRequestId(from, to)) : own;
}

} // namespace VornPHPX
