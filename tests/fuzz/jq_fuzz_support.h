#pragma once
// What both job-queue fuzz targets do with an attribute set that a parser or decoder accepted: it
// is built into a new job of a queue with the directives' defaults, applied as a change to a stored
// HTTP job that holds a secret header, and applied to a queue's job defaults, each followed by the
// checks the job queue makes before it stores a job. A job that passes them may hold no header
// that would split its request (a name that is no token, a value with CR, LF or NUL): the run
// aborts if one does.

#include <ox_jq_args.h>
#include <ox_jq_exception.h>
#include <ox_jq_job_data.h>
#include <ox_jq_queue_data.h>
#include <ox_jq_runner.h>
#include <ox_jq_utils.h>

#include <QCoreApplication>

#include <VLogger.h>

#include <cstdlib>
#include <memory>

namespace jqfuzz {

class NullSink : public VLogger::Sink
{
public:
    NullSink() : Sink("fuzz_null") {}
    void write(int /*level*/, std::string_view /*line*/) override {}
    void flush() override {}
};

class Model
{
public:
    Model()
    {
        static int argc = 1;
        static char name[] = "jq_fuzz";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        // Every refusal logs a warning: it goes nowhere.
        VLogger::addSink(std::make_unique<NullSink>(), VLogger::Warning);
        m_queue = JQ::QueueAttr::create(&args, QStringLiteral("fuzz"));
        m_queue->id = 1;
    }

    void check(const JQ::Attributes& attrs)
    {
        check_new_job(attrs);
        check_change(attrs);
        check_queue(attrs);
    }

    JQ::Args args;

private:
    static void require_sound_headers(const JQ::JobDef& job)
    {
        if (job->type == JQ::JobType::Http && JQ::invalid_header(job->env_vars))
            std::abort();
    }

    void check_new_job(const JQ::Attributes& attrs)
    {
        try {
            JQ::JobDef job = JQ::JobDef::create(m_queue, attrs);
            JQ::Runner::validate_job(&args, job);
            require_sound_headers(job);
        } catch (const JQ::Exception&) {
        }
    }

    // As a modification of the stored job: the masks written back, then the checks.
    void check_change(const JQ::Attributes& attrs)
    {
        JQ::JobDef stored = JQ::JobDef::create(m_queue);
        stored->id = 7;
        stored->type = JQ::JobType::Http;
        stored->target = QStringLiteral("https://user:pw@api.example/x");
        stored->env_vars = {{"Authorization", "Bearer s3cret"}, {"X-Plain", "1"}};
        try {
            JQ::JobDef copy = stored;
            copy.detach();
            copy->apply_attributes(attrs);
            copy->keep_masked_secrets(*stored, attrs);
            JQ::Runner::validate_job(&args, copy);
            require_sound_headers(copy);
            // A secret travels to another target only when given in full.
            if (copy->type == JQ::JobType::Http && !JQ::same_origin(stored->target, copy->target) &&
                copy->env_vars.value("Authorization") == stored->env_vars.value("Authorization") &&
                attrs.value(JQ::Job::env_vars).toMap().value("Authorization") != stored->env_vars.value("Authorization"))
                std::abort();
        } catch (const JQ::Exception&) {
        }
    }

    void check_queue(const JQ::Attributes& attrs)
    {
        JQ::QueueAttr queue = JQ::QueueAttr::create(&args, QStringLiteral("defaults"));
        try {
            queue->from_attributes(attrs);
            if (queue->job_type == JQ::JobType::Http && JQ::invalid_header(queue->job_env_vars))
                std::abort();
        } catch (const JQ::Exception&) {
        }
    }

    std::unique_ptr<QCoreApplication> m_app;
    JQ::QueueAttr m_queue;
};

} // namespace jqfuzz
