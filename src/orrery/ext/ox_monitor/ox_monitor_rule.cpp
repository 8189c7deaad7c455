/*
 * Holds one monitoring rule and the parts of its behaviour that rule types share. create() picks
 * the subclass from the type text, then load() runs the loader, which calls back into the setters
 * and add methods here, and sorts what they collected. That order decides matching, since
 * first_passing() takes the first condition that passes. The base class itself matches no event
 * and answers with the condition's own severity, so a rule type overrides just what it needs.
 */
#include "ox_monitor_rule.h"

#include "ox_monitor_log_text.h"
#include "ox_monitor_rule_types.h"

#include <ox_utils.h>

#include <VLogger.h>
#include <VUtils.h>

#include <QUrl>

#include <algorithm>

namespace Monitor {

// Each number is taken and its default put back in one step. The target needs no reset, since move
// construction leaves the source QByteArray empty.
Action::Action(Action&& other) noexcept
    : id(std::exchange(other.id, -1)), condition_id(std::exchange(other.condition_id, -1)),
      type(std::exchange(other.type, ActionType::Invalid)), target(std::move(other.target)),
      content_type(std::exchange(other.content_type, ContentType::None))
{
}

Action& Action::operator=(Action&& other) noexcept
{
    // Without this test a self-move would lose the target, because the clear() below would empty
    // the only copy.
    if (this != &other) {
        id = std::exchange(other.id, -1);
        condition_id = std::exchange(other.condition_id, -1);
        type = std::exchange(other.type, ActionType::Invalid);
        target = std::move(other.target);
        other.target.clear(); // a moved-to QByteArray may hand its old bytes back

        content_type = std::exchange(other.content_type, ContentType::None);
    }
    return *this;
}

// The new rule has no id, name or conditions until load() has run. Callers must check for an empty
// pointer.
std::shared_ptr<Rule> Rule::create(const std::string& rule_type)
{
    switch (rule_type_from_string(rule_type)) {
    case RuleType::SlowFunctionExec:
        return std::make_shared<SlowFunctionExecRule>();
    case RuleType::FunctionError:
        return std::make_shared<FunctionErrorRule>();
    case RuleType::SlowRequest:
        return std::make_shared<SlowRequestRule>();
    case RuleType::HighMemoryUsage:
        return std::make_shared<HighMemoryUsageRule>();
    case RuleType::PhpError:
        return std::make_shared<PhpErrorRule>();
    case RuleType::CustomEvent:
        return std::make_shared<CustomEventRule>();
    case RuleType::JqExecDelay:
        return std::make_shared<JqExecDelayRule>();
    case RuleType::JqExecFailure:
        return std::make_shared<JqExecFailureRule>();
    case RuleType::Invalid:
        break;
    }
    VLOG(VLogger::Warning, "Invalid monitoring rule type \"{}\"", VUtils::log_escape(rule_type, NameLogMax));
    return {};
}

Rule::Rule(RuleType type) : m_loader(this), m_type(type) {}

Rule::~Rule() = default;

// Nothing is undone on false: the loader hands values over as it reads, so a refused rule may be
// half filled.
bool Rule::load(const VJson::Object& rule)
{
    if (!m_loader.load(rule))
        return false;
    // Conditions given as severity 2 id 5, severity 3 id 9, severity 3 id 4 end up as ids 4, 9, 5.
    // Equal ids keep their order from the JSON.
    std::stable_sort(m_conditions.begin(), m_conditions.end(), [](const Condition& a, const Condition& b) {
        return a.severity != b.severity ? a.severity > b.severity : a.id < b.id;
    });
    std::stable_sort(m_actions.begin(), m_actions.end(), [](const Action& a, const Action& b) { return a.id < b.id; });
    return true;
}

// The loader reads the id first, so the short form appears only for a missing or refused rule_id.
// An error between the id and the name is logged while the name is still empty.
void Rule::error(const std::string& message)
{
    if (m_id >= 0)
        VLOG(VLogger::Warning, "Invalid rule \"{}\" with ID {}: {}", name_for_log(m_name), m_id, message);
    else
        VLOG(VLogger::Warning, "Invalid rule: {}", message);
}

// A false from one of these setters would stop the loader; the versions here accept whatever it
// passes.
bool Rule::set_id(int id)
{
    m_id = id;
    return true;
}

bool Rule::set_parent_id(int id)
{
    m_parent_id = id;
    return true;
}

bool Rule::set_app_id(int id)
{
    m_app_id = id;
    return true;
}

bool Rule::set_name(const std::string& name)
{
    m_name = QString::fromStdString(name);
    return true;
}

// The text is dropped, but accepting it lets a rule with a description load.
bool Rule::set_description(const std::string&)
{
    return true;
}

bool Rule::set_regex_match(const std::string&)
{
    return true;
}

bool Rule::add_condition(const Condition& condition)
{
    m_conditions.append(condition);
    return true;
}

// False refuses the whole rule, not just this action, because the loader passes it up to load().
bool Rule::add_action(const ActionSpec& action)
{
    switch (action.type) {
    case ActionType::Url: {
        // An empty target gives an invalid QUrl and is refused here.
        const QUrl url(QString::fromStdString(action.target), QUrl::TolerantMode);
        if (!url.isValid()) {
            VLOG(VLogger::Warning, "Invalid URL action target '{}' for monitoring rule '{}': {}",
                 Orrery::url_for_log(action.target), name_for_log(m_name), Orrery::url_error_for_log(url));
            return false;
        }
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
            VLOG(VLogger::Warning, "URL action target for monitoring rule '{}' must contain 'http' or 'https'",
                 name_for_log(m_name));
            return false;
        }
        break;
    }
    case ActionType::CodeTrace:
        // Accepted, never kept.
        return true;
    default:
        break;
    }

    // The target ends at its first NUL, as a C string would.
    m_actions.append(Action(action.id, action.condition_id, action.type, QByteArray(action.target.c_str()),
                            action.content_type));
    // Logged from the stored action, so the line shows the target as it was cut.
    const Action& added = m_actions.constLast();
    VLOG(VLogger::Info, "Loaded action '{}' with target '{}' for monitoring rule '{}' (ID {})",
         action_type_to_string(added.type), Orrery::url_for_log(added.target.toStdString()), name_for_log(m_name),
         m_id);
    return true;
}

// Null means no match, so a rule type that does not override this passes over every monitoring
// event.
const Condition* Rule::match(const orrery::data::monitor::Event&) const
{
    return nullptr;
}

const Condition* Rule::match_jobqueue(const QVariant&) const
{
    return nullptr;
}

int Rule::severity(const orrery::data::monitor::Event&, const Condition& condition) const
{
    return condition.severity;
}

int Rule::severity_jobqueue(const QVariant&, const Condition& condition) const
{
    return condition.severity;
}

// With action 1 bound to condition -1, action 2 to 7 and action 3 to 8, condition 7 gets actions 1
// and 2. The order is that of m_actions as load() sorted it.
QList<Action> Rule::actions_for_condition(const Condition& condition) const
{
    QList<Action> actions;
    for (const Action& a : m_actions)
        if (a.condition_id < 0 || a.condition_id == condition.id)
            actions.append(a);
    return actions;
}

} // namespace Monitor
