/*
 * Makes the record handle types known to Qt's meta-type system through one exported function,
 * which a static hook runs while the library is being loaded.
 */
#include "data/records.h"

namespace orrery::data {

void registerMetaTypes()
{
    // A record type that is to cross threads in a queued signal needs its line here; the template
    // requires a complete type that can be default-constructed and copied.
    qRegisterMetaType<php::RequestId>();
    qRegisterMetaType<php::VVal>();
    qRegisterMetaType<php::VornArray>();
    qRegisterMetaType<php::RInit>();
    qRegisterMetaType<php::RShutdown>();
    qRegisterMetaType<php::PostData>();
    qRegisterMetaType<php::ResponseBody>();
    qRegisterMetaType<php::RequestHeaders>();
    qRegisterMetaType<php::ResponseHeaders>();
    qRegisterMetaType<php::Superglobals>();
    qRegisterMetaType<php::ErrorData>();
    qRegisterMetaType<monitor::Event>();
    qRegisterMetaType<kite::Functions>();
    qRegisterMetaType<kite::Storage>();
    qRegisterMetaType<kite::SqlQueries>();
    qRegisterMetaType<codetrace::Header>();
    qRegisterMetaType<codetrace::Data>();
    qRegisterMetaType<codetrace::AddData>();
}

} // namespace orrery::data

// Registered as soon as libox is loaded, so that queued signals find the types by name.
static void registerRecordMetaTypes()
{
    orrery::data::registerMetaTypes();
}
Q_CONSTRUCTOR_FUNCTION(registerRecordMetaTypes)
