/*
 * Builds protobuf messages by hand, from the v1 schema and the legacy one, turns them into records
 * and checks what the records hold. Most checks compare the one-line form that text() gives, where
 * a dash stands for a value that is not set; others look at single fields, or compare data()
 * pointers to tell a shared record from a copy. The legacy SqlQueries takes its request id,
 * connections and transactions as arguments, so those tables are built first, while the v1 one
 * reads everything from a single message. The last test needs no message: it links transaction
 * records itself to check how a long chain is released.
 */
#include "data/records.h"

#include "orrery/kite.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace orrery::data::kite;
using recordtext::text;
namespace v1 = orrery::rpc::kite::v1;
namespace legacy = vorn::protobuf::Kite;

// The request id is read whatever the payload is, so a record of the wrong kind still shows id 6
// and is otherwise empty.
TEST(KiteRecords, V1PayloadOfAnotherKindGivesEmptyRecords)
{
    v1::NotifyRequest storageOnly;
    storageOnly.mutable_request_id()->set_value(6);
    storageOnly.mutable_storage()->set_name_space("ns");
    EXPECT_EQ(text(SqlQueries(storageOnly)), "sql id 6");
    EXPECT_EQ(text(Functions(storageOnly)), "functions id 6");

    v1::NotifyRequest functionsOnly;
    functionsOnly.mutable_request_id()->set_value(6);
    functionsOnly.mutable_functions()->add_function();
    EXPECT_EQ(text(Storage(functionsOnly)), "storage id 6 ns \"\"");
}

TEST(KiteRecords, UserFunctionsAndLocations)
{
    // Neither a kind nor a location is set here, and the record takes that as an internal function
    // without a location.
    v1::Function internal;
    internal.set_name("count");
    internal.mutable_stats()->set_times_called(4);
    internal.mutable_stats()->mutable_time_inclusive()->set_seconds(1);
    const FunctionStats a(internal);
    EXPECT_FALSE(a.is_user);
    EXPECT_FALSE(a.location.has_value());
    EXPECT_EQ(a.times_called, 4u);
    EXPECT_EQ(a.duration_inclusive.sec, 1);

    // Type 1 makes it a user function. Only the line is set, so the location rests on the type and
    // not on a file name.
    legacy::Function user;
    user.set_function_type(1);
    user.set_line_start(3);
    const FunctionStats b(user);
    EXPECT_TRUE(b.is_user);
    ASSERT_TRUE(b.location.has_value()) << "a user function has a location even with an empty file name";
    EXPECT_EQ(b.location->line_start, 3);

    // The line is still 3 from above; changing the type alone takes the location away.
    user.set_function_type(2);
    EXPECT_FALSE(FunctionStats(user).location.has_value());
}

TEST(KiteRecords, ConnectionsAndTransactionsByIdInMessageOrder)
{
    v1::NotifyRequest n;
    auto* p = n.mutable_sql_queries();
    // Id 4 comes twice, around id 1. The record lists C1 before C4, and C4 carries "second":
    // entries are ordered by id, and the last one with a repeated id wins.
    for (auto [id, dsn] : {std::pair{4u, "first"}, std::pair{1u, "one"}, std::pair{4u, "second"}}) {
        auto* c = p->add_connection();
        c->set_id(id);
        c->set_dsn(dsn);
    }
    // The child names parent 1 before the entry with id 1 has come, so it stays without a parent
    // (T2:p-). The grandchild comes after id 2 and is linked (T3:p2).
    auto* child = p->add_transaction();
    child->set_id(2);
    child->set_parent_id(1);
    auto* parent = p->add_transaction();
    parent->set_id(1);
    auto* grandchild = p->add_transaction();
    grandchild->set_id(3);
    grandchild->set_parent_id(2);
    // No connection has id 99, so the query shows c-, yet it keeps its own connection type, the 2
    // in Q0/2/0. Transaction 3 exists and is found.
    auto* q = p->add_query();
    q->set_connection_id(99);
    q->set_connection_type(v1::CONNECTION_PGSQL);
    q->set_transaction_id(3);

    const SqlQueries r(n);
    EXPECT_EQ(text(r), "sql id 0 C1:0\"one\" C4:0\"second\" T1:p-:r-:0s0n T2:p-:r-:0s0n T3:p2:r-:0s0n "
                       "Q0/2/0 \"\" f0 err - 0s0n r- c- t3 st -");
    // Index 2 is T3, the third by id. Equal pointers show that the query refers to that record and
    // not to a copy.
    EXPECT_TRUE(r->queries[0]->transaction.data() == r->transactions[2].data()) << "queries share the records";
}

TEST(KiteRecords, NumbersBeyondTheKnownValuesAreClamped)
{
    // The casts put numbers outside the known range into the message, so the limit is applied when
    // the record is built: connection types 9 and 7 become 6, query type 20 becomes 13 and status
    // 5 becomes 2.
    v1::NotifyRequest n;
    auto* c = n.mutable_sql_queries()->add_connection();
    c->set_type(v1::ConnectionType(9));
    auto* q = n.mutable_sql_queries()->add_query();
    q->set_query_type(v1::QueryType(20));
    q->set_status(v1::QueryStatus(5));
    q->set_connection_type(v1::ConnectionType(7));
    const SqlQueries r(n);
    EXPECT_EQ(r->connections[0]->type, 6);
    EXPECT_EQ(r->queries[0]->type, 13);
    EXPECT_EQ(r->queries[0]->status, 2);
    EXPECT_EQ(r->queries[0]->connection_type, 6);
    // The clamped connection type and status have the name "undef", but the clamped query type 13
    // has an empty name.
    EXPECT_EQ(connectionTypeName(r->connections[0]->type), "undef");
    EXPECT_EQ(queryTypeName(8), "begin-transaction");
    EXPECT_EQ(queryTypeName(13), "");
    EXPECT_EQ(queryStatusName(r->queries[0]->status), "undef");
}

TEST(KiteRecords, LegacyRowsAndOneOfsDecideWhatIsSet)
{
    // A legacy row count of -1 means that there is none (r-), while 0 is a real count (r0). The
    // transactions here and the queries below check both.
    legacy::SqlTransactions tm;
    auto* t = tm.add_transaction();
    t->set_id(1);
    t->set_rows(-1);
    auto* t0 = tm.add_transaction();
    t0->set_id(2);
    t0->set_rows(0);
    const SqlTransactions trans(tm);

    legacy::SqlConnections cm;
    cm.add_connection()->set_id(7);
    const SqlConnections conns(cm);

    legacy::SqlQueries m;
    auto* q = m.add_query(); // no one-of set: no connection, type 0, no transaction
    q->set_rows(-1);
    // With the one-ofs set, the ids are looked up in the tables passed in: connection 7 and
    // transaction 2 appear as c7 and t2.
    auto* q2 = m.add_query();
    q2->set_connection_id(7);
    q2->set_transaction_id(2);
    q2->set_rows(0);
    q2->set_connection_type(3);
    const SqlQueries r(m, 9, conns, trans);
    EXPECT_EQ(text(r), "sql id 9 C7:0\"\" T1:p-:r-:0s0n T2:p-:r0:0s0n "
                       "Q0/0/0 \"\" f0 err - 0s0n r- c- t- st - Q0/3/0 \"\" f0 err - 0s0n r0 c7 t2 st -");
    // conns is looked up by id, while the request's connections are a list, so id 7 is compared
    // with index 0.
    EXPECT_TRUE(r->connections[0].data() == conns[7].data()) << "the request's tables are shared, not copied";
}

TEST(KiteRecords, TransactionNamesOnlyAnEarlierOtherTransactionAsParent)
{
    // Every entry naming its own id as parent, as a broken node sends them: none gets a parent,
    // so the entries never chain up.
    legacy::SqlTransactions tm;
    v1::NotifyRequest n;
    // All three entries share id 5, so one is left in each table. The second and third do find an
    // earlier entry with the id they name, but it is their own id and gives no link.
    for (int i = 0; i < 3; ++i) {
        auto* t = tm.add_transaction();
        t->set_id(5);
        t->set_parent_id(5);
        auto* u = n.mutable_sql_queries()->add_transaction();
        u->set_id(5);
        u->set_parent_id(5);
    }
    const SqlTransactions legacyTrans(tm);
    ASSERT_EQ(legacyTrans.size(), 1);
    EXPECT_EQ(text(SqlQueries(legacy::SqlQueries(), 1, {}, legacyTrans)), "sql id 1 T5:p-:r-:0s0n");
    EXPECT_EQ(text(SqlQueries(n)), "sql id 0 T5:p-:r-:0s0n");

    // A later entry with an earlier one's id replaces it, and still links to another id.
    legacy::SqlTransactions again;
    // By ids the result looks like a loop, T1:p2 and T2:p1. By records it is a chain that ends:
    // the third entry points to the second, the second to the first, and the first to nothing.
    auto* first = again.add_transaction();
    first->set_id(1);
    auto* second = again.add_transaction();
    second->set_id(2);
    second->set_parent_id(1);
    auto* third = again.add_transaction();
    third->set_id(1);
    third->set_parent_id(2);
    const SqlTransactions trans(again);
    EXPECT_EQ(text(SqlQueries(legacy::SqlQueries(), 1, {}, trans)), "sql id 1 T1:p2:r-:0s0n T2:p1:r-:0s0n");
    const detail::SqlTransaction* two = trans.value(2).data();
    ASSERT_NE(two, nullptr);
    const detail::SqlTransaction* replaced = two->parent.data();
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced, trans.value(1).data()) << "the parent is the first entry with id 1, not its replacement";
    EXPECT_EQ(replaced->parent.data(), nullptr);
}

// A chain of nested transactions of any depth is released in a loop: on a small stack, a
// recursive release of this chain overflows.
TEST(KiteRecords, DeepTransactionChainIsReleasedWithoutRecursion)
{
    // A stack of 256 KiB shared by 200000 levels leaves little more than one byte for each, so no
    // recursive release could fit.
    constexpr int depth = 200000;
    SqlTransaction head;
    SqlTransaction middle;
    for (int i = 1; i <= depth; ++i) {
        // Each new record takes the previous head as its parent, so the newest, id 200000, holds
        // the whole chain through one handle.
        SqlTransaction t(new detail::SqlTransaction);
        t->id = uint32_t(i);
        t->parent = head;
        head = t;
        // A second holder at id 100000 splits the chain: resetting head may release ids 200000
        // down to 100001 and must stop there.
        if (i == depth / 2)
            middle = t;
    }
    bool released = false;
    // The release runs in a thread of its own because its stack size can be chosen. The lambda
    // uses the locals by reference, so the test has to wait for it before reading them.
    QThread* thread = QThread::create([&] {
        head.reset();
        // The part still held elsewhere stays whole until its last holder lets go.
        released = middle->id == uint32_t(depth / 2) && middle->parent && middle->parent->id == uint32_t(depth / 2 - 1);
        // Now the last holder is gone, and the remaining 100000 records are released on the same
        // small stack.
        middle.reset();
    });
    // The stack size takes effect only if it is set before the thread starts.
    thread->setStackSize(256 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait(60000));
    delete thread;
    EXPECT_TRUE(released);
}
