#pragma once
// The eight rule types: each passes its type to Rule and supplies the test of its conditions.
// Units of the threshold: milliseconds (slow function, slow request), KiB (memory), seconds
// (job-queue delay); the mask holds PHP error bits or job-queue failure bits.

#include "ox_monitor_rule.h"

#include <jq_status.h>

namespace Monitor {

class SlowFunctionExecRule : public Rule {
public:
    SlowFunctionExecRule() : Rule(RuleType::SlowFunctionExec) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;
};

class FunctionErrorRule : public Rule {
public:
    FunctionErrorRule() : Rule(RuleType::FunctionError) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;
};

class SlowRequestRule : public Rule {
public:
    SlowRequestRule() : Rule(RuleType::SlowRequest) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;
};

class HighMemoryUsageRule : public Rule {
public:
    HighMemoryUsageRule() : Rule(RuleType::HighMemoryUsage) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;

    // The threshold in KiB as bytes, clamped to the unsigned 64-bit range (below 0 counts as 0).
    static uint64_t threshold_bytes(double threshold_kib);
};

class PhpErrorRule : public Rule {
public:
    PhpErrorRule() : Rule(RuleType::PhpError) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;
};

class CustomEventRule : public Rule {
public:
    CustomEventRule() : Rule(RuleType::CustomEvent) {}
    const Condition* match(const orrery::data::monitor::Event& event) const override;
    // A custom event that carries a severity of its own raises its issue with it.
    int severity(const orrery::data::monitor::Event& event, const Condition& condition) const override;
};

class JqExecDelayRule : public Rule {
public:
    JqExecDelayRule() : Rule(RuleType::JqExecDelay) {}
    const Condition* match_jobqueue(const QVariant& event) const override;
};

class JqExecFailureRule : public Rule {
public:
    JqExecFailureRule() : Rule(RuleType::JqExecFailure) {}
    const Condition* match_jobqueue(const QVariant& event) const override;

    // 1 timeout, 2 failed-no-worker, 4 failed-worker-error, 8 unknown; 0 for every other status.
    static int32_t failure_bit(JQ::Job::Status status);
};

} // namespace Monitor
