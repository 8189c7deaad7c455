#pragma once
// One monitoring rule: its conditions and actions, read from one object of the rules JSON, and the
// answers the queue asks of it for an event: the winning condition, the severity, the actions.

#include "ox_monitor_rule_loader.h"
#include "ox_monitor_rule_proxy.h"

#include <data/monitor_event.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <string>

namespace Monitor {

// An action as a rule keeps it: only URL and e-mail actions are kept.
struct Action {
    int32_t id = -1;
    int32_t condition_id = -1; // negative: every condition
    int32_t type = ActionType::Invalid;
    QByteArray target; // UTF-8, cut at the first NUL
    int32_t content_type = ContentType::None;

    Action() = default;
    Action(int32_t id_, int32_t condition_id_, int32_t type_, QByteArray target_, int32_t content_type_)
        : id(id_), condition_id(condition_id_), type(type_), target(std::move(target_)), content_type(content_type_)
    {
    }
    Action(const Action&) = default;
    Action& operator=(const Action&) = default;
    // A moved-from action is back at the defaults.
    Action(Action&& other) noexcept;
    Action& operator=(Action&& other) noexcept;
};

class Rule : public virtual IRuleProxy {
public:
    // A new rule of the type that the text names; empty (with a warning) for an unknown text.
    static std::shared_ptr<Rule> create(const std::string& rule_type);

    ~Rule() override;
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;

    // Reads the rule object and orders the conditions (most severe first, then by id) and the actions
    // (by id). False when the object is refused; the caller then discards the rule.
    bool load(const VJson::Object& rule);

    void error(const std::string& message) override;
    bool set_id(int id) override;
    bool set_parent_id(int id) override;
    bool set_app_id(int id) override;
    bool set_name(const std::string& name) override;
    bool set_description(const std::string& description) override;
    bool set_regex_match(const std::string& regex) override;
    bool add_condition(const Condition& condition) override;
    bool add_action(const ActionSpec& action) override;

    // The winning condition for an event of this rule's type, or null; it points into the rule and
    // lives as long as it. Only the six PHP-event types match monitoring events and only the two
    // job-queue types match job-queue events (a QVariant holding a Monitor::JobQueueEvent).
    virtual const Condition* match(const orrery::data::monitor::Event& event) const;
    virtual const Condition* match_jobqueue(const QVariant& event) const;
    // The severity of the issue that the event raises: the condition's, unless the rule type says
    // otherwise.
    virtual int severity(const orrery::data::monitor::Event& event, const Condition& condition) const;
    virtual int severity_jobqueue(const QVariant& event, const Condition& condition) const;

    // The actions bound to the condition or to every condition, in ascending action id.
    QList<Action> actions_for_condition(const Condition& condition) const;

    int32_t type() const { return m_type; }
    int32_t id() const { return m_id; }
    int32_t parent_id() const { return m_parent_id; }
    int32_t app_id() const { return m_app_id; }
    const QString& name() const { return m_name; }
    const QList<Condition>& conditions() const { return m_conditions; }
    const QList<Action>& actions() const { return m_actions; }

protected:
    explicit Rule(RuleType type);

    // The first condition in the rule's order that passes the test, or null.
    template <class Test>
    const Condition* first_passing(Test test) const
    {
        for (const Condition& c : m_conditions)
            if (test(c))
                return &c;
        return nullptr;
    }

private:
    RuleLoader m_loader;
    int32_t m_type;
    int32_t m_id = -1;
    int32_t m_parent_id = -1;
    int32_t m_app_id = -1;
    QString m_name;
    QList<Condition> m_conditions;
    QList<Action> m_actions;
};

} // namespace Monitor
