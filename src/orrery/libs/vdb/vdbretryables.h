#pragma once
// How many Retryable failures (a lost connection, a deadlock or lock wait) the calling thread's
// connections met so far, whichever connection: a storage thread's item may use a connection of
// its own beside the writer's and catch such a failure there, which still says nothing about the
// item, so that its batch has to run again as a whole.

#include <QtGlobal>

namespace VDb::Priv {

quint64 retryable_failures_on_this_thread();

} // namespace VDb::Priv
