#pragma once
// Reads one rule object of the rules JSON into its target, checking presence, kind and range of
// every element; stops at the first problem, which it reports through the target's error().

#include "ox_monitor_rule_proxy.h"

#include <VJson.h>

#include <string>

namespace Monitor {

class RuleLoader {
public:
    explicit RuleLoader(IRuleProxy* target) : m_target(target) {}
    virtual ~RuleLoader() = default;
    RuleLoader(const RuleLoader&) = delete;
    RuleLoader& operator=(const RuleLoader&) = delete;

    // True when every element was taken. Values handed over before a failure stay with the target.
    virtual bool load(const VJson::Object& rule);

protected:
    bool load_conditions(const VJson::Object& rule);
    bool load_actions(const VJson::Object& rule);
    bool load_condition(const VJson::Object& condition);
    bool load_action(const VJson::Object& action);

private:
    enum class Read { Ok, Absent, Failed };

    // An optional array member of objects, each read by the step; absent is fine.
    bool load_array(const VJson::Object& rule, const char* key, bool may_be_empty,
                    bool (RuleLoader::*load_element)(const VJson::Object&));
    // Reports the message and gives false, so that a step can end with `return fail(...)`.
    bool fail(const std::string& message);
    // An integer member; a missing required one, a non-number or a value below min is reported.
    Read read_int(const VJson::Object& obj, const char* key, bool required, int min, int& out);
    // A string member; `noun` names it in the kind message ("element" or "value").
    Read read_string(const VJson::Object& obj, const char* key, bool required, const char* noun, std::string& out);

    IRuleProxy* m_target;
};

} // namespace Monitor
