/*
 * Keeps what is known of one PHP node in a shared Record: its identity from the login, its status,
 * its modules and its INI directives. Logins and signs of life set the status and time stamps, and
 * updateStatus later ages the node by those stamps. Module and directive lists are replaced whole,
 * and a wrapping configuration id tells whether an arriving directive set is newer than the held
 * one.
 */
#include "ox_zmq_node_data.h"

#include "orrery/common.pb.h"
#include "ox_utils.h"

#include <VLogger.h>

#include <QDateTime>

namespace ZMQ {

namespace {

QString text(const std::string& value)
{
    // The explicit size keeps a NUL byte inside the string from cutting it short.
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

// UTC date and time of a time point, for the debug line of the ageing step.
QString utcText(const VTime::Timestamp& time)
{
    return QDateTime::fromSecsSinceEpoch(time.sec, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QLatin1Char('Z');
}

} // namespace

NodeData::NodeData() : m_record(std::make_shared<Record>())
{
    m_record->lastSeen = VTime::now();
}

NodeData::NodeData(const QString& name, const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login)
    : m_record(std::make_shared<Record>())
{
    m_record->name = name;
    m_record->lastSeen = VTime::now();
    m_record->lastActive = VTime::Timestamp();
    // Undef first, so that the login below counts as a change and logs the move to idle.
    m_record->status = Undef;
    updateFromLogin(client, login);
}

// Details that the login leaves out keep their former values, with two exceptions: the host name
// falls back to the client's, and the node name is cleared when process info comes without one.
// The last-seen time is not touched.
void NodeData::updateFromLogin(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login)
{
    Record& r = *m_record;
    r.extensionsLocked = false;
    r.hostName = text(client.hostName);
    r.apiVersion = client.apiVersion;
    r.extensionVersion = versionText(login.extension_version());
    r.phpVersion = versionText(login.php_version());
    if (login.has_node_info()) {
        const auto& info = login.node_info();
        if (info.has_machine()) {
            r.hostName = text(info.machine().host_name());
            r.os = text(info.machine().os());
            r.arch = text(info.machine().arch());
        }
        if (info.has_process()) {
            const auto& process = info.process();
            r.sapi = text(process.sapi());
            r.processTimestamp =
                VTime::Timestamp(process.process_timestamp().seconds(), process.process_timestamp().nanos());
            r.fingerprint = process.fingerprint();
            if (process.has_node_name())
                r.nodeName = text(process.node_name());
            else
                r.nodeName.reset();
        }
    } else {
        r.extensionsLocked = true;
    }
    setStatusIfChanged(Idle);
}

// Stores and logs even an equal status, and returns true for callers to pass on as "changed";
// setStatusIfChanged filters out repeats.
bool NodeData::setStatus(quint8 status)
{
    const quint8 old = m_record->status;
    m_record->status = status;
    VLOG(VLogger::Info, "PHP node {} status changed {} -> {}", Orrery::log_text(m_record->name),
         statusText(old).toStdString(), statusText(status).toStdString());
    return true;
}

bool NodeData::setStatusIfChanged(quint8 status)
{
    if (m_record->status == status)
        return false;
    return setStatus(status);
}

bool NodeData::markSeen()
{
    m_record->lastSeen = VTime::now();
    // Compares by number: a status above Idle goes back to Idle, any other stays. Renumbering the
    // statuses would change which nodes come back.
    if (m_record->status > Idle)
        return setStatus(Idle);
    return false;
}

bool NodeData::markActive()
{
    // lastSeen stays as it was, so once the active window has passed, updateStatus may take the
    // node straight from Active to Offline or Expired.
    m_record->lastActive = VTime::now();
    return setStatusIfChanged(Active);
}

bool NodeData::markOffline()
{
    return setStatusIfChanged(Offline);
}

// Returns the status and whether this call changed it. With limits of 5 s active, 60 s idle and
// 600 s remove, a node last active 10 s ago and last seen 70 s ago goes from Active to Offline in
// one step. A time equal to a limit is still within it.
std::pair<quint8, bool> NodeData::updateStatus(const VTime::Timestamp& now, const NodeTimeouts& timeouts)
{
    Record& r = *m_record;
    // Tested first, so that the status and time strings are not built when debug lines are off.
    if (VLogger::admits(VLogger::Debug)) {
        VLOG(VLogger::Debug, "Updating PHP node {} status; current status: {}, last_seen: {}, last_active: {}",
             Orrery::log_text(r.name), statusText(r.status).toStdString(), utcText(r.lastSeen).toStdString(),
             utcText(r.lastActive).toStdString());
    }
    // Starting from the present status, a short silence leaves an Offline node Offline; it takes a
    // mark or a login to bring it back.
    quint8 candidate = r.status;
    if (r.status == Active) {
        if (now - r.lastActive <= timeouts.active)
            return {Active, false};
        candidate = Idle;
    }
    const VTime::Duration elapsed = now - r.lastSeen;
    if (elapsed > timeouts.remove)
        candidate = Expired;
    else if (elapsed > timeouts.idle)
        candidate = Offline;
    if (candidate != r.status) {
        setStatus(candidate);
        return {candidate, true};
    }
    return {r.status, false};
}

void NodeData::setExtensions(const orrery::rpc::v1::PhpModules& modules)
{
    Record& r = *m_record;
    r.extensionsLocked = true;
    r.extensions.clear();
    r.extensions.reserve(modules.module_size());
    for (const auto& module : modules.module()) {
        Extension e;
        e.name = text(module.name());
        e.version = text(module.version());
        // The range is checked before narrowing: a type of 300 would otherwise become 44. Values
        // out of range are stored as 0, which reads as "undef".
        e.type = module.type() >= 1 && module.type() <= 3 ? quint8(module.type()) : 0;
        e.kind = module.kind() >= 1 && module.kind() <= 2 ? quint8(module.kind()) : 0;
        r.extensions.append(e);
    }
    VLOG(VLogger::Info, "PHP node {} extensions updated", Orrery::log_text(r.name));
}

void NodeData::setIniDirectives(const orrery::rpc::v1::PhpIniDirectives& directives)
{
    Record& r = *m_record;
    const quint64 confId = directives.conf_id();
    // An id that is zero or does not fit 32 bits is stored as 0, meaning none held, so the next
    // arriving set counts as newer. The directives themselves are replaced either way.
    r.iniConfId = confId >= 1 && confId <= 0xFFFFFFFFull ? quint32(confId) : 0;
    r.iniDirectives.clear();
    r.iniDirectives.reserve(directives.directive_size());
    for (const auto& directive : directives.directive()) {
        IniDirective d;
        d.name = text(directive.name());
        // Kept apart from the value, so that a directive without one differs from one set to an
        // empty string.
        d.hasValue = directive.has_value();
        if (d.hasValue)
            d.value = text(directive.value());
        r.iniDirectives.append(d);
    }
    VLOG(VLogger::Info, "PHP node {} INI directives updated", Orrery::log_text(r.name));
}

bool NodeData::iniDirectivesUpToDate(const orrery::rpc::v1::PhpIniDirectives& directives) const
{
    return iniConfIdUpToDate(m_record->iniConfId, directives.conf_id());
}

// Compares the ids as serial numbers that wrap at 2^32; true means the held set can stay. Held 5
// and arriving 3 differ by 2, so true. Held 0xFFFFFFFF and arriving 2 give 0xFFFFFFFD, which is -3
// when signed, so the arriving id is newer and the answer is false.
bool NodeData::iniConfIdUpToDate(quint32 held, quint64 arriving)
{
    if (held == 0)
        return false;
    // An id out of range cannot be ordered against the held one, so the held set stays.
    if (arriving == 0 || arriving > 0xFFFFFFFFull)
        return true;
    const quint32 c = quint32(arriving);
    const quint32 d = held - c; // modulo 2^32
    if (d == 0)
        return true;
    // Exactly half the range apart, the signed difference is negative both ways, and each id would
    // count as newer than the other. The plain comparison settles it: the larger id wins.
    if (d == 0x80000000u)
        return c < held;
    return qint32(d) >= 0;
}

QString NodeData::versionText(const orrery::rpc::v1::VersionInfo& version)
{
    // The suffix must bring its own separator: 8, 3, 1 and "-dev" give "8.3.1-dev". It is filled
    // in last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("%1.%2.%3%4")
        .arg(version.major())
        .arg(version.minor())
        .arg(version.patch())
        .arg(text(version.suffix()));
}

QString NodeData::statusText(quint8 status)
{
    switch (status) {
    case Active:
        return QStringLiteral("active");
    case Idle:
        return QStringLiteral("idle");
    case Offline:
        return QStringLiteral("offline");
    case Expired:
        return QStringLiteral("expired");
    default:
        return QStringLiteral("undef");
    }
}

QString NodeData::extensionTypeText(quint8 type)
{
    switch (type) {
    case 2:
        return QStringLiteral("php-module");
    case 3:
        return QStringLiteral("vorn-extension");
    default:
        return QStringLiteral("undef");
    }
}

QString NodeData::extensionKindText(quint8 kind)
{
    switch (kind) {
    case 1:
        return QStringLiteral("builtin");
    case 2:
        return QStringLiteral("shared");
    default:
        return QStringLiteral("undef");
    }
}

} // namespace ZMQ
