#pragma once
// Every request-data record, and their registration as Qt meta types (done once when libox loads;
// calling it again is harmless).

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "data/monitor_event.h"
#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"
#include "data/php_vval.h"
#include "ox_export.h"

namespace orrery::data {

OX_EXPORT void registerMetaTypes();

} // namespace orrery::data
