#pragma once
// The request data that the node link raises ("IKiteReal", "IPhpReal") and the job queue's reports
// of jobs that requests scheduled ("IJobQueue", optional), connected to one receiver: the plug-ins
// that follow inspected requests (history, live feed) listen to the same signals.
//
// The receiver's slots carry the names of the signals they hear: kite_functions, kite_storage,
// kite_sql_queries, rinit_data, rshutdown_data, rshutdown, php_error_data, request_headers,
// post_data, superglobals, superglobals_changed, response_headers, response_body and
// job_scheduled_by_php; a receiver with a `rinit` slot hears every request start as well.

#include "iapplication.h"
#include "ijobqueue.h"
#include "ikitereal.h"
#include "iphpreal.h"

#include <QList>
#include <QMetaObject>
#include <QObject>

#include <VLogger.h>

namespace VornPHPX {

class RequestFeed
{
public:
    // False, after a log line, when the node link's interfaces are missing; the connections made
    // until then stay until `disconnect`.
    template <class Receiver> bool connect(IApplication* app, Receiver* receiver)
    {
        auto* kite = find_interface<IKiteReal>(app, "IKiteReal");
        if (!kite) {
            VLOG(VLogger::Error, "No IKiteReal interface");
            return false;
        }
        m_connections << QObject::connect(kite, &IKiteReal::functions, receiver, &Receiver::kite_functions)
                      << QObject::connect(kite, &IKiteReal::storage, receiver, &Receiver::kite_storage)
                      << QObject::connect(kite, &IKiteReal::sql_queries, receiver, &Receiver::kite_sql_queries);

        auto* php = find_interface<IPhpReal>(app, "IPhpReal");
        if (!php) {
            VLOG(VLogger::Error, "No IPhpReal interface");
            return false;
        }
        if constexpr (requires { &Receiver::rinit; })
            m_connections << QObject::connect(php, &IPhpReal::rinit, receiver, &Receiver::rinit);
        m_connections << QObject::connect(php, &IPhpReal::rinit_data, receiver, &Receiver::rinit_data)
                      << QObject::connect(php, &IPhpReal::rshutdown_data, receiver, &Receiver::rshutdown_data)
                      << QObject::connect(php, &IPhpReal::rshutdown, receiver, &Receiver::rshutdown)
                      << QObject::connect(php, &IPhpReal::php_error, receiver, &Receiver::php_error_data)
                      << QObject::connect(php, &IPhpReal::request_headers, receiver, &Receiver::request_headers)
                      << QObject::connect(php, &IPhpReal::post_data, receiver, &Receiver::post_data)
                      << QObject::connect(php, &IPhpReal::superglobals, receiver, &Receiver::superglobals)
                      << QObject::connect(php, &IPhpReal::superglobals_changed, receiver,
                                          &Receiver::superglobals_changed)
                      << QObject::connect(php, &IPhpReal::response_headers, receiver, &Receiver::response_headers)
                      << QObject::connect(php, &IPhpReal::response_body, receiver, &Receiver::response_body)
                      << QObject::connect(php, &IPhpReal::job_scheduled, receiver, &Receiver::job_scheduled_by_php);

        if (auto* jobs = find_interface<IJobQueue>(app, "IJobQueue"))
            m_connections << QObject::connect(jobs, &IJobQueue::job_scheduled_by_php, receiver,
                                              &Receiver::job_scheduled_by_php);
        else
            VLOG(VLogger::Notice, "No IJobQueue interface; Job Queue Kite events disabled");
        return true;
    }

    // Removes every connection by its own handle, whichever object now holds the names.
    void disconnect()
    {
        for (const QMetaObject::Connection& c : std::as_const(m_connections))
            QObject::disconnect(c);
        m_connections.clear();
    }

private:
    QList<QMetaObject::Connection> m_connections;
};

} // namespace VornPHPX
