/*
 * Checks that record types can be found by their full names in Qt's meta-type system and that
 * copies share one payload. A template helper runs the same checks for each record type, first the
 * registration, then a default record, its copy and its trip through a QVariant. The request id is
 * checked apart, by value.
 */
#include "data/records.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

using namespace orrery::data;

namespace {

// The name must be the fully qualified one. The trace adds it to failures, which would otherwise
// look alike for all instantiations.
template <class R>
void expectSharedMetaType(const char* name)
{
    SCOPED_TRACE(name);
    // Registered by name as soon as libox is loaded, so queued connections find it.
    const QMetaType byName = QMetaType::fromName(name);
    // ASSERT leaves only this helper, so the remaining types are still checked.
    ASSERT_TRUE(byName.isValid());
    // Guards against the name resolving to some other type.
    EXPECT_EQ(byName, QMetaType::fromType<R>());

    const R record;
    EXPECT_FALSE(record.isNull()) << "a default record is complete, never empty";
    const R copy = record;
    // same() is used since separate payloads with equal content must not pass.
    EXPECT_TRUE(copy.same(record));
    const QVariant v = QVariant::fromValue(record);
    EXPECT_TRUE(v.value<R>().same(record)) << "travelling in a variant copies the pointer only";
}

} // namespace

TEST(Records, AreSharedHandlesRegisteredUnderTheirFullNames)
{
    expectSharedMetaType<php::RInit>("orrery::data::php::RInit");
    expectSharedMetaType<php::RShutdown>("orrery::data::php::RShutdown");
    expectSharedMetaType<php::PostData>("orrery::data::php::PostData");
    expectSharedMetaType<php::ResponseBody>("orrery::data::php::ResponseBody");
    expectSharedMetaType<php::RequestHeaders>("orrery::data::php::RequestHeaders");
    expectSharedMetaType<php::ResponseHeaders>("orrery::data::php::ResponseHeaders");
    expectSharedMetaType<php::Superglobals>("orrery::data::php::Superglobals");
    expectSharedMetaType<php::ErrorData>("orrery::data::php::ErrorData");
    expectSharedMetaType<monitor::Event>("orrery::data::monitor::Event");
    expectSharedMetaType<kite::Functions>("orrery::data::kite::Functions");
    expectSharedMetaType<kite::Storage>("orrery::data::kite::Storage");
    expectSharedMetaType<kite::SqlQueries>("orrery::data::kite::SqlQueries");
    expectSharedMetaType<codetrace::Header>("orrery::data::codetrace::Header");
    expectSharedMetaType<codetrace::Data>("orrery::data::codetrace::Data");
    expectSharedMetaType<codetrace::AddData>("orrery::data::codetrace::AddData");

    const QMetaType id = QMetaType::fromName("orrery::data::php::RequestId");
    ASSERT_TRUE(id.isValid());
    EXPECT_EQ(QVariant::fromValue(php::RequestId(9)).value<php::RequestId>().value(), 9);
}
