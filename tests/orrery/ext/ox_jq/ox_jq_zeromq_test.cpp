// The legacy job-queue requests against a real manager: frames built by the node simulator go
// through the handler as the node link hands them over; replies, NACK texts and codes, the log
// lines, the request id of JOB_SCHEDULED_EVENT, the registration, and a node scheduling jobs on
// its own thread while the main thread imports queues and lists jobs.

#include "jq_engine_support.h"

#include <VTime.h>
#include <izeromq.h>
#include <ox_jq_manager.h>
#include <ox_jq_zeromq.h>
#include <ox_legacy_message.h>

#include <node_sim.h>

#include "vorn/jq.pb.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace jqtest;
using nodesim::Reply;
namespace jq = vorn::protobuf::JQ;

namespace {

// Sends node requests to the job-queue manager's legacy handler and checks what comes back. A test
// builds a protobuf payload, request() frames it, send() passes it to the handler on the calling
// thread, and outcome() turns the reply into a short text to compare. Suspension and job lists
// follow a reply with a delay, so the tests poll for them before relying on them. The last test
// runs send() on a second thread against imports on the main one.
constexpr char Yearly[] = "0 0 0 1 1 *";

// Comparing outcomes as text lets one table pair attributes with either a refusal or a success,
// such as "NACK 1 'Too long queue name'" or "JQ_QUEUE".
class JqLegacy : public ManagerFixture
{
protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be checked here before the manager is started.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(start()) << log.all();
    }

    // The frame through the handler; the reply's bytes, none when it gave no reply.
    std::optional<Reply> send(const std::string& bytes)
    {
        ZMQ::Message msg(bytes.size());
        // memcpy needs valid pointers even for a length of 0, so an empty frame skips it.
        if (!bytes.empty())
            std::memcpy(msg.data(), bytes.data(), bytes.size());
        const std::unique_ptr<Orrery::Message> reply = manager->zeromq()->handle(Orrery::Message(std::move(msg)));
        if (!reply)
            return std::nullopt;
        EXPECT_TRUE(reply->valid());
        // The bytes are copied into the Reply, which therefore outlives the handler's message.
        return Reply{std::string(reinterpret_cast<const char*>(reply->data()), reply->size())};
    }

    std::optional<Reply> request(uint16_t type, const std::string& payload = {},
                                 std::optional<int32_t> request_id = std::nullopt)
    {
        return send(nodesim::buildFrame(type, request_id, payload));
    }

    // "<TYPE>" of a reply, "NACK <code> '<text>'" of a NACK, "none" without one.
    static std::string outcome(const std::optional<Reply>& reply)
    {
        if (!reply)
            return "none";
        if (reply->type() == nodesim::NACK)
            return "NACK " + std::to_string(reply->nackCode()) + " '" + reply->nackText() + "'";
        return nodesim::typeName(reply->type());
    }

    qint64 create(const std::string& name)
    {
        const auto reply = request(nodesim::CREATE_QUEUE, nodesim::jqAttrList({{JQ::Queue::name, name}}));
        jq::Queue queue;
        // EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function
        // that returns a value. After a failure the caller gets the id of a message that was not
        // filled in.
        EXPECT_TRUE(reply && reply->type() == nodesim::JQ_QUEUE && reply->parse(queue)) << outcome(reply);
        return queue.id();
    }

    qint64 schedule(const nodesim::JqQueue& queue, const std::string& name)
    {
        nodesim::JqAttrs attrs = nodesim::jqHttpJob(queue, name, "complete");
        // The yearly schedule keeps the job waiting, so that later listings still find it.
        attrs.emplace_back(JQ::Job::cron_schedule, Yearly);
        const auto reply = request(nodesim::SCHEDULE_JOB, nodesim::jqAttrList(attrs));
        jq::Job job;
        EXPECT_TRUE(reply && reply->type() == nodesim::JQ_JOB && reply->parse(job)) << outcome(reply);
        return job.job_id();
    }

    std::vector<std::string> queue_names(const std::optional<Reply>& reply)
    {
        jq::QueueList list;
        EXPECT_TRUE(reply && reply->type() == nodesim::JQ_QUEUES && reply->parse(list)) << outcome(reply);
        std::vector<std::string> out;
        // The order of the reply is kept, since callers check it.
        for (const jq::Queue& queue : list.queues())
            out.push_back(queue.name());
        return out;
    }

    // Until GET_JOBS lists exactly these jobs.
    bool wait_jobs(const std::vector<qint64>& expected)
    {
        // job_ids() sorts what it gets, so `expected` must be in ascending order or the wait never
        // succeeds.
        return wait_until([&] { return job_ids(request(nodesim::GET_JOBS)) == expected; });
    }

    std::vector<qint64> job_ids(const std::optional<Reply>& reply)
    {
        jq::JobList list;
        EXPECT_TRUE(reply && reply->type() == nodesim::JQ_JOBS && reply->parse(list)) << outcome(reply);
        std::vector<qint64> out;
        for (const jq::Job& job : list.jobs())
            out.push_back(job.job_id());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_P(JqLegacy, FramesOutsideTheRequestsGetNoReplyOrNotImplemented)
{
    // Two frames are invalid as a whole: one cut to 11 bytes, and one of type 54, just above the
    // registered range of 36 to 53. Both are logged and neither is answered.
    EXPECT_EQ(outcome(send(nodesim::buildFrame(nodesim::HAS_QUEUE, std::nullopt, {}).substr(0, 11))), "none");
    EXPECT_EQ(outcome(request(54)), "none");
    EXPECT_EQ(log.count("Invalid 0mq message"), 2);
    // Reply types and types below the range.
    for (const uint16_t type : {nodesim::JQ_QUEUES, nodesim::JQ_DONE, nodesim::CT_ADD_DATA}) {
        // These types are within what the handler reads but are no requests, so they are answered
        // with a NACK instead of silence.
        EXPECT_EQ(outcome(request(type)), "NACK 4 'Not implemented'") << type;
        EXPECT_TRUE(log.contains(fmt::format("Unknown Job Queue 0mq request {}", type))) << type;
    }
    // A payload that does not parse.
    EXPECT_EQ(outcome(request(nodesim::HAS_QUEUE, "\xff\xff\xff")), "none");
    EXPECT_TRUE(log.contains("Failed to parse Job Queue GET_HAS_QUEUE request from the php extension"));
    // 0x0a opens field 1 as length-delimited and 0x05 announces five bytes, but only one follows.
    // The 0xff bytes of the case before all have the continuation bit set, so the first tag never
    // ends.
    EXPECT_EQ(outcome(request(nodesim::SCHEDULE_JOB, "\x0a\x05\x08")), "none");
    EXPECT_TRUE(log.contains("Failed to parse Job Queue SCHEDULE_JOB request from the php extension"));
    EXPECT_TRUE(log.contains("Job Queue 0mq request SCHEDULE_JOB"));
}

TEST_P(JqLegacy, QueueRequests)
{
    // The reply header: version 3, the reply type, the time now, the ZeroMQ API number. The time is
    // read from the daemon's own clock: time() reads a coarser one, which may still show the last
    // second just after the reply's.
    const qint64 before = qint64(VTime::now().sec);
    // The reply's time must lie between `before` and a reading taken after it, which holds even
    // when the second changes during the request.
    const auto has = request(nodesim::HAS_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("__default__")));
    ASSERT_TRUE(has);
    EXPECT_EQ(has->type(), nodesim::JQ_RESULT);
    EXPECT_EQ(has->headerVersion(), 3);
    EXPECT_GE(has->time(), before);
    EXPECT_LE(has->time(), qint64(VTime::now().sec));
    EXPECT_EQ(has->api(), 20250603u);
    jq::Result result;
    ASSERT_TRUE(has->parse(result));
    EXPECT_TRUE(result.value());
    // An empty payload is a valid protobuf message with nothing set. It therefore parses and is
    // refused for its content, where a broken payload gets no reply.
    EXPECT_EQ(outcome(request(nodesim::HAS_QUEUE)), "NACK 1 'A queue name or ID value must be given'");

    const std::string long_name(256, 'n');
    // The limit is checked in two places: 257 characters stop at the handler with "Too long queue
    // name", while 256 pass it and are refused with the manager's own text.
    const std::vector<std::pair<nodesim::JqAttrs, std::string>> creations{
        {{{JQ::Queue::priority, int64_t(1)}}, "NACK 1 'Queue name must be provided'"},
        {{{JQ::Queue::name, int64_t(7)}}, "NACK 1 'Queue name must be a string'"},
        {{{JQ::Queue::name, long_name + "n"}}, "NACK 1 'Too long queue name'"},
        // 256 characters reach the manager, which holds names to its column.
        {{{JQ::Queue::name, long_name}}, "NACK 1 'Invalid 'name' attribute value '" + long_name + "''"},
    };
    for (const auto& [attrs, expected] : creations)
        EXPECT_EQ(outcome(request(nodesim::CREATE_QUEUE, nodesim::jqAttrList(attrs))), expected);
    const qint64 a = create("a");
    const qint64 b = create("b");

    EXPECT_EQ(queue_names(request(nodesim::GET_QUEUES)), (std::vector<std::string>{"__default__", "a", "b"}));
    // Asked for by id and by name in one list, the queues come back in the order of the request,
    // not in that of the full listing.
    EXPECT_EQ(queue_names(request(nodesim::GET_QUEUES, nodesim::jqQueueIdList({int64_t(b), "a"}))),
              (std::vector<std::string>{"b", "a"}));
    // One entry without name or ID refuses the whole request, although the entry before it is
    // good; no partial list is sent. The unknown name below has the same effect.
    jq::QueueIdList with_empty;
    with_empty.add_ids()->set_name("a");
    with_empty.add_ids();
    EXPECT_EQ(outcome(request(nodesim::GET_QUEUES, with_empty.SerializeAsString())),
              "NACK 1 'A queue name or ID value must be given'");
    EXPECT_EQ(outcome(request(nodesim::GET_QUEUES, nodesim::jqQueueIdList({"a", "nope"}))),
              "NACK 1 'No queue with the name 'nope''");

    // The ID has to arrive as an integer here, so the text "7" is refused. Only the last row
    // changes anything, and the priority check after the loop depends on it.
    const std::vector<std::pair<nodesim::JqAttrs, std::string>> modifications{
        {{{JQ::Queue::id, "7"}}, "NACK 1 'Queue ID value must be an integer'"},
        {{{JQ::Queue::priority, int64_t(2)}}, "NACK 1 'Queue name or ID must be provided'"},
        {{{JQ::Queue::name, true}}, "NACK 1 'Queue name must be a string'"},
        {{{JQ::Queue::id, int64_t(987654)}}, "NACK 1 'No queue with the ID 987654'"},
        {{{JQ::Queue::id, int64_t(a)}, {JQ::Queue::priority, int64_t(3)}}, "JQ_QUEUE"},
    };
    for (const auto& [attrs, expected] : modifications)
        EXPECT_EQ(outcome(request(nodesim::MODIFY_QUEUE, nodesim::jqAttrList(attrs))), expected);
    // Read from the running scheduler instead of the reply, which shows that the change reached
    // it.
    EXPECT_EQ(int(scheduler(a)->queue()->priority), 3);

    EXPECT_EQ(outcome(request(nodesim::SUSPEND_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("a")))), "JQ_DONE");
    // JQ_DONE may arrive before the scheduler has stopped, so its state is polled before the next
    // request asks for it.
    ASSERT_TRUE(wait_until([&] { return scheduler(a)->is_suspended(); }));
    const auto suspended = request(nodesim::IS_QUEUE_SUSPENDED, nodesim::jqQueueId(nodesim::JqQueue(int64_t(a))));
    ASSERT_TRUE(suspended && suspended->parse(result));
    EXPECT_TRUE(result.value());
    EXPECT_EQ(outcome(request(nodesim::RESUME_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("a")))), "JQ_DONE");
    EXPECT_EQ(outcome(request(nodesim::SUSPEND_QUEUE)), "NACK 1 'A queue name or ID value must be given'");

    EXPECT_EQ(outcome(request(nodesim::DELETE_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("nope")))),
              "NACK 1 'No queue with the name 'nope''");
    // Only a suspended queue goes; the manager's refusal carries its kind.
    EXPECT_EQ(outcome(request(nodesim::DELETE_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("b")))),
              "NACK 4 'Queue with the name 'b' is not suspended'");
    // Deletion needs the suspension to have taken effect, hence suspend, wait and then delete.
    // Queue "a" was resumed above and must survive in the final list.
    EXPECT_EQ(outcome(request(nodesim::SUSPEND_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("b")))), "JQ_DONE");
    ASSERT_TRUE(wait_until([&] { return scheduler(b)->is_suspended(); }));
    EXPECT_EQ(outcome(request(nodesim::DELETE_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("b")))), "JQ_DONE");
    EXPECT_EQ(queue_names(request(nodesim::GET_QUEUES)), (std::vector<std::string>{"__default__", "a"}));
}

TEST_P(JqLegacy, JobRequests)
{
    // An unknown queue ID is refused, whereas an unknown queue name, used further down, creates
    // the queue.
    const std::vector<std::pair<nodesim::JqAttrs, std::string>> refusals{
        {{{JQ::Job::target, "complete"}}, "NACK 1 'Queue name or ID value must be provided'"},
        {{{JQ::Job::queue, true}, {JQ::Job::target, "complete"}},
         "NACK 1 'Queue attribute must be a string or integer ID value'"},
        {{{JQ::Job::queue, int64_t(987654)}, {JQ::Job::target, "complete"}}, "NACK 1 'No queue with the ID 987654'"},
    };
    for (const auto& [attrs, expected] : refusals)
        EXPECT_EQ(outcome(request(nodesim::SCHEDULE_JOB, nodesim::jqAttrList(attrs))), expected);

    // Into a queue that does not exist yet: the manager creates it.
    const qint64 first = schedule("fresh", "first");
    const qint64 other = schedule("fresh", "other");
    // The same job name in the default queue, given by its ID 0. The name filter and the checks
    // for a job in the wrong queue below need this job outside "fresh".
    const qint64 elsewhere = schedule(int64_t(id_of(0)), "first");
    ASSERT_NE(scheduler("fresh"), nullptr);
    const qint64 fresh = id_of("fresh");

    // An execution time that is no time stamp would run the job at once, and a job that names itself
    // as its predecessor would wait for itself: both are refused.
    const nodesim::JqAttrs job{{JQ::Job::queue, int64_t(fresh)}, {JQ::Job::target, "complete"}};
    // Each row is appended to the valid attributes in `job`, so the added ones alone cause the
    // refusal. A plain integer is refused as an execution time just like a word.
    const std::vector<std::pair<nodesim::JqAttrs, std::string>> bad_jobs{
        {{{JQ::Job::exec_time, "tomorrow"}}, "NACK 1 'Invalid 'exec_time' attribute value 'tomorrow''"},
        {{{JQ::Job::exec_time, int64_t(1893456000)}}, "NACK 1 'Invalid 'exec_time' attribute value '1893456000''"},
        {{{JQ::Job::id, int64_t(first)}, {JQ::Job::predecessor, int64_t(first)}},
         fmt::format("NACK 1 'Invalid 'predecessor' attribute value '{}': a job cannot be its own predecessor'", first)},
    };
    for (const auto& [extra, expected] : bad_jobs) {
        nodesim::JqAttrs attrs = job;
        attrs.insert(attrs.end(), extra.begin(), extra.end());
        EXPECT_EQ(outcome(request(nodesim::SCHEDULE_JOB, nodesim::jqAttrList(attrs))), expected);
    }

    // A job is listed once its queue's worker has it.
    EXPECT_TRUE(wait_jobs({first, other, elsewhere}));
    // A job ID with a queue name: the name is not looked at.
    EXPECT_EQ(job_ids(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{"x", first, std::nullopt}}))),
              std::vector<qint64>{first});
    // An empty name does not filter; another does.
    EXPECT_EQ(job_ids(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{"fresh", std::nullopt, ""}}))),
              (std::vector<qint64>{first, other}));
    // The entries of one request are combined: the first picks "other" by queue and name, the
    // second picks `elsewhere` by ID alone.
    EXPECT_EQ(job_ids(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{int64_t(fresh), std::nullopt, "other"},
                                                                        {std::nullopt, elsewhere, std::nullopt}}))),
              (std::vector<qint64>{other, elsewhere}));
    // A job name means something only within a queue, so it is refused without one.
    EXPECT_EQ(outcome(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{std::nullopt, std::nullopt, "first"}}))),
              "NACK 1 'Queue name or ID value must be given'");
    EXPECT_EQ(outcome(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{std::nullopt, 987654, std::nullopt}}))),
              "NACK 1 'No job with the ID value 987654'");
    // A queue given by ID is checked against the job, unlike the queue name "x" above, which is
    // ignored when a job ID is present.
    EXPECT_EQ(outcome(request(nodesim::GET_JOBS, nodesim::jqJobIdList({{int64_t(fresh), elsewhere, std::nullopt}}))),
              fmt::format("NACK 1 'No job with the ID value {} in the queue {}'", elsewhere, fresh));

    EXPECT_EQ(outcome(request(nodesim::DELETE_JOB, nodesim::jqJobId({int64_t(fresh), elsewhere, std::nullopt}))),
              fmt::format("NACK 1 'No job with ID {} in the queue with ID {}'", elsewhere, fresh));
    // Deletion follows the same rule: the unknown queue name is ignored and `first` is deleted,
    // while the queue ID in the request before it was checked.
    EXPECT_EQ(outcome(request(nodesim::DELETE_JOB, nodesim::jqJobId({"nope", first, std::nullopt}))), "JQ_DONE");
    // An empty payload parses to a job ID of 0, which no job has.
    EXPECT_EQ(outcome(request(nodesim::DELETE_JOB)), "NACK 1 'No job with ID 0'");
    EXPECT_TRUE(wait_jobs({other, elsewhere}));
}

TEST_P(JqLegacy, JobScheduledEventsNeedTheirRequestId)
{
    QList<std::pair<qint64, qlonglong>> events;
    // Connected without a context object, the lambda runs directly in the emitting thread, so no
    // event loop is needed to fill `events`.
    QObject::connect(manager.get(), &JQ::Manager::job_scheduled_by_php,
                     [&](orrery::data::php::RequestId id, qlonglong job) { events.append({id.value(), job}); });
    const std::string zero = nodesim::buildFrame(nodesim::JOB_SCHEDULED_EVENT, 0, {});
    // 0x80000001 is negative as an int32_t but is read as the unsigned 2147483649, above the
    // accepted maximum of 2147483647.
    const std::string negative = nodesim::buildFrame(nodesim::JOB_SCHEDULED_EVENT, int32_t(0x80000001), {});
    for (const std::string& frame : {zero, negative, zero.substr(0, 14)})
        EXPECT_EQ(outcome(send(frame)), "none");
    // Two of the three frames count as zero: the one that carries 0 and the one cut to 14 bytes,
    // which is too short for its request ID.
    EXPECT_EQ(log.count("ZMQ socket worker received a message 48 with zero request ID"), 2);
    EXPECT_EQ(log.count("ZMQ socket worker received a message 48 with the request ID 2147483649 outside 1 to 2147483647"), 1);

    // An event without a payload is still acknowledged and reported, with job ID 0.
    EXPECT_EQ(outcome(request(nodesim::JOB_SCHEDULED_EVENT, {}, 9)), "ACK");
    EXPECT_EQ(outcome(request(nodesim::JOB_SCHEDULED_EVENT, nodesim::jqJobId({std::nullopt, 77, std::nullopt}), 10)),
              "ACK");
    // A payload that fails to parse gets no ACK and no signal, so request 11 is missing from the
    // events below.
    EXPECT_EQ(outcome(request(nodesim::JOB_SCHEDULED_EVENT, "\xff\xff", 11)), "none");
    EXPECT_TRUE(log.contains("Failed to parse Job Queue JOB_SCHEDULED_EVENT event from the php extension"));
    EXPECT_EQ(events, (QList<std::pair<qint64, qlonglong>>{{9, 0}, {10, 77}}));
}

TEST_P(JqLegacy, AttributeListsTakeADigitTextAsTheId)
{
    nodesim::JqAttrs list{{JQ::Queue::id, "12"}};
    jq::AttrList parsed;
    ASSERT_TRUE(parsed.ParseFromString(nodesim::jqAttrList(list)));
    JQ::Attributes a = JQ::attributes_of(parsed);
    // The number goes into `id` while the attribute keeps its original text. Text that is no
    // number leaves `id` at -1.
    EXPECT_EQ(a.id, 12);
    EXPECT_EQ(a.value(JQ::Queue::id), QVariant(QStringLiteral("12")));
    ASSERT_TRUE(parsed.ParseFromString(nodesim::jqAttrList({{JQ::Queue::id, "twelve"}})));
    EXPECT_EQ(JQ::attributes_of(parsed).id, -1);
}

// The node link's handler registry, refusing or taking the handler.
class FakeZeroMQ : public VornPHPX::IZeroMQ
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IZeroMQ)
public:
    bool accept = true;
    QString name;
    std::pair<int, int> range;

    bool registerHandler(const QString& n, quint16 first, quint16 last, Handler) override
    {
        // A refusal leaves name and range as they were, so the test can tell from them whether a
        // registration was taken. The handler itself is not kept.
        if (accept) {
            name = n;
            range = {first, last};
        }
        return accept;
    }
    bool unregisterHandler(const QString& n) override
    {
        // The name is cleared only on a match, so an empty name proves that the handler was
        // unregistered under the name it registered with.
        if (n == name)
            name.clear();
        return true;
    }
};

TEST_P(JqLegacy, RegistersTheHandlerWhenTheNodeLinkIsThere)
{
    JQ::ZeroMQ& legacy = *manager->zeromq();
    // post_init returns true without a node link and also when the link refuses the handler: the
    // PHP API is then disabled, but start-up goes on.
    EXPECT_TRUE(legacy.post_init(&app));
    EXPECT_TRUE(log.contains("No IZeroMQ interface; support for Job Queue PHP API disabled"));
    FakeZeroMQ zeromq;
    app.registerInterface("IZeroMQ", &zeromq);
    zeromq.accept = false;
    EXPECT_TRUE(legacy.post_init(&app));
    EXPECT_TRUE(log.contains("Failed to register Job Queue 0mq request handler; support for Job Queue PHP API disabled"));
    EXPECT_FALSE(legacy.registered());
    zeromq.accept = true;
    EXPECT_TRUE(legacy.post_init(&app));
    EXPECT_EQ(zeromq.name, "JobQueue");
    EXPECT_EQ(zeromq.range, std::make_pair(36, 53));
    legacy.pre_finalize();
    EXPECT_TRUE(zeromq.name.isEmpty());
    // `zeromq` is a local object, so its pointer must leave the application's registry before the
    // test returns.
    app.unregisterInterface("IZeroMQ", &zeromq);
}

// A node schedules jobs on its own thread, as the node link's worker would, while the main thread
// imports a large set of queues and lists every job: both take the manager's lock, nothing waits
// for ever, and every job the node was told about is there.
TEST_P(JqLegacy, ANodeSchedulingInALoopDoesNotBlockImportsAndListings)
{
    manager->suspend_queues();
    ASSERT_TRUE(wait_until([&] { return manager->are_queues_suspended(); }));

    std::atomic<bool> stop{false};
    std::atomic<int> scheduled{0};
    std::atomic<int> refused{0};
    std::thread node([&] {
        nodesim::JqAttrs attrs = nodesim::jqHttpJob("__default__", "from-node", "complete");
        attrs.emplace_back(JQ::Job::cron_schedule, Yearly);
        // The frame is built once and sent repeatedly, since send() copies it into a new message
        // each time.
        const std::string frame = nodesim::buildFrame(nodesim::SCHEDULE_JOB, std::nullopt, nodesim::jqAttrList(attrs));
        // Runs on after `stop` until 20 jobs are accepted, so the count below holds even if the
        // imports finish first.
        while (!stop.load() || scheduled.load() < 20) {
            // Any answer other than JQ_JOB counts as refused, a missing one included.
            const auto reply = send(frame);
            (reply && reply->type() == nodesim::JQ_JOB ? scheduled : refused)++;
        }
    });

    QList<JQ::QueueImport> entries;
    JQ::QueueImport fallback;
    // The default queue's entry has no jobs, so each import empties that queue of what the node
    // has scheduled so far.
    fallback.is_default = true;
    entries << fallback;
    // 6 queues of 20 jobs make the 120 that the counts below expect.
    for (int q = 0; q < 6; ++q) {
        JQ::QueueImport entry;
        entry.attrs = attrs({{JQ::Queue::name, QStringLiteral("imported-%1").arg(q)}});
        for (int j = 0; j < 20; ++j)
            entry.jobs << attrs({{JQ::Job::name, QStringLiteral("job-%1").arg(j)},
                                 {JQ::Job::target, "complete"},
                                 {JQ::Job::cron_schedule, Yearly}});
        entries << entry;
    }
    // The second round imports the same queue names again. It must replace their jobs, leaving 120
    // and not 240.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(failure([&] { manager->import_queues(entries); }), "");
        QCoreApplication::processEvents();
        // At least 120, because the node may be adding jobs of its own at the same time.
        EXPECT_GE(manager->get_jobs(QVariant()).size(), 120);
        manager->suspend_queues();
        ASSERT_TRUE(wait_until([&] { return manager->are_queues_suspended(); }));
    }
    // The thread uses locals of this test by reference, so it has to be joined before they go.
    // After that the counters and the default queue's job count no longer change through it.
    stop = true;
    node.join();
    EXPECT_EQ(refused.load(), 0) << log.all();
    EXPECT_GE(scheduled.load(), 20);
    // The imports replace the default queue's jobs; the imported ones are all there beside what the
    // node scheduled after the last import.
    EXPECT_TRUE(wait_until([&] {
        // All jobs less those of the default queue (ID 0) leaves the imported ones, however many
        // the node added.
        return manager->get_jobs(QVariant()).size() - manager->get_jobs(QVariant(qint64(0))).size() == 120;
    }));
    EXPECT_GT(manager->get_jobs(QVariant(qint64(0))).size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqLegacy, ::testing::Values(Type::Sqlite), engine_name);

} // namespace

#include "ox_jq_zeromq_test.moc"
