#pragma once
// What the rule loader hands over while it reads one rule object: the condition and action records,
// and the interface through which it fills its target (a rule).

#include "mon_names.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Monitor {

// One condition of a rule; the unit of threshold and the meaning of mask depend on the rule type.
struct Condition {
    int32_t id = -1;
    int32_t severity = Severity::None;
    double threshold = 0.0;
    int32_t mask = 0;

    Condition() = default;
    Condition(int32_t id_, int32_t severity_, double threshold_, int32_t mask_)
        : id(id_), severity(severity_), threshold(threshold_), mask(mask_)
    {
    }
    Condition(const Condition&) = default;
    Condition& operator=(const Condition&) = default;
    // A moved-from condition is back at the defaults.
    Condition(Condition&& other) noexcept : Condition(std::as_const(other)) { other.reset(); }
    Condition& operator=(Condition&& other) noexcept
    {
        if (this != &other) {
            *this = std::as_const(other);
            other.reset();
        }
        return *this;
    }

private:
    void reset()
    {
        id = -1;
        severity = Severity::None;
        threshold = 0.0;
        mask = 0;
    }
};

// One action as the loader read it.
struct ActionSpec {
    int32_t id = -1;
    int32_t condition_id = -1; // negative: every condition
    int32_t type = ActionType::Invalid;
    std::string target; // URL of a URL action, address of an e-mail action
    int32_t content_type = ContentType::None;
};

// The target of a rule loader. A false result from a setter stops the load without a message of the
// loader's own.
class IRuleProxy {
public:
    virtual ~IRuleProxy() = default;

    virtual void error(const std::string& message) = 0;
    virtual bool set_id(int id) = 0;
    virtual bool set_parent_id(int id) = 0;
    virtual bool set_app_id(int id) = 0;
    virtual bool set_name(const std::string& name) = 0;
    virtual bool set_description(const std::string& description) = 0;
    virtual bool set_regex_match(const std::string& regex) = 0;
    virtual bool add_condition(const Condition& condition) = 0;
    virtual bool add_action(const ActionSpec& action) = 0;
};

} // namespace Monitor
