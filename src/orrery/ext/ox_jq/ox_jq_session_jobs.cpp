// The job methods of the `jq` namespace and the job definition parser.

#include "ox_jq_session.h"
#include "ox_jq_utils.h"

namespace JQ {

void Session::parse_job_definition(const VornPHPX::Session& /*session*/, const QJsonObject& /*object*/,
                                   Attributes& /*attrs*/)
{
    // Until the job definition parser lands, a queue file that carries jobs is refused whole
    // rather than imported without them.
    throw_invalid("Job definitions cannot be imported yet");
}

} // namespace JQ
