// Records built on a worker thread reach the main thread through a queued signal as the very same
// payload: the meta-type registration carries them, and only the pointer travels.

#include "data/records.h"

#include "orrery/php.pb.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

namespace {

// A queued connection stores the argument in an event, so the record type must be known to the
// meta-type system. Because Q_OBJECT sits in a .cpp file, the .moc include at the end is needed
// for linking.
class Feed : public QObject {
    Q_OBJECT
signals:
    void rinitData(orrery::data::php::RInit record);
};

} // namespace

TEST(QueuedRecords, CrossThreadsWithoutCopies)
{
    // QCoreApplication keeps a reference to argc and uses argv, so both must outlive app.
    int argc = 1;
    char name[] = "ox_data_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    Feed feed;
    const orrery::data::php::detail::RInit* built = nullptr;
    QList<orrery::data::php::RInit> received;
    // Having app as context runs the lambda on the main thread, so received needs no lock.
    QObject::connect(&feed, &Feed::rinitData, &app, [&](orrery::data::php::RInit r) {
        received.append(r);
        if (received.size() == 100)
            app.quit();
    }, Qt::QueuedConnection);

    QThread* worker = QThread::create([&] {
        orrery::rpc::php::v1::NotifyRequest n;
        n.mutable_rinit()->mutable_info()->set_node_name("web");
        for (int i = 0; i < 100; ++i) {
            n.mutable_request_id()->set_value(i + 1);
            const orrery::data::php::RInit r(n);
            // Only the address is kept, to compare with the payload that arrives.
            if (i == 0)
                built = r.data();
            emit feed.rinitData(r);
        }
    });
    worker->start();
    // If records go missing, this ends the loop and the size check fails instead of hanging.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    app.exec();
    // The worker must have finished before built is read and the thread object is deleted.
    worker->wait();
    delete worker;

    ASSERT_EQ(received.size(), 100);
    EXPECT_EQ(received.first().data(), built);
    EXPECT_EQ(received.last()->request_id.value(), 100);
    EXPECT_EQ(received.last()->node_name, "web");
}

#include "queued_test.moc"
