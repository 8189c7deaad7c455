#include "ox_jq_args.h"

#include <QMutex>

#include <limits>

namespace JQ {

namespace {

QMutex s_mutex;
Args* s_instance = nullptr;

} // namespace

Args::Args()
{
    QMutexLocker lock(&s_mutex);
    m_previous = s_instance;
    s_instance = this;
}

Args::~Args()
{
    QMutexLocker lock(&s_mutex);
    if (s_instance == this)
        s_instance = m_previous;
}

Args* Args::instance()
{
    QMutexLocker lock(&s_mutex);
    return s_instance;
}

void Args::set_max_job_output_size_kib(quint64 kib)
{
    constexpr quint64 most = std::numeric_limits<quint32>::max();
    max_job_output_size = kib > most / 1024 ? quint32(most) : quint32(kib * 1024);
}

} // namespace JQ
