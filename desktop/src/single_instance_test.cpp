/*
 * Checks the lock and the raise request with several instances inside one process, each test on
 * its own temporary folders.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "single_instance.h"

using quillon::SingleInstance;

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void a_second_copy_asks_the_first_to_raise() {
    QTemporaryDir dir;
    auto first = SingleInstance::acquire(dir.path());
    QVERIFY(first);
    QSignalSpy raised(first.get(), &SingleInstance::raise_requested);
    // The second copy waits for the answer of the socket while the first serves it.
    std::unique_ptr<SingleInstance> second;
    std::thread other([&] { second = SingleInstance::acquire(dir.path()); });
    // qWaitFor runs this thread's event loop, without which the first copy would not read the
    // request; second is looked at only after the join, when the other thread has written it.
    QVERIFY(QTest::qWaitFor([&] { return raised.count() == 1; }, 20000));
    other.join();
    QVERIFY(!second);
  }

  void another_data_folder_is_another_copy() {
    QTemporaryDir a, b;
    auto first = SingleInstance::acquire(a.path());
    auto second = SingleInstance::acquire(b.path());
    QVERIFY(first && second);
    QVERIFY(quillon::instance_socket_name(a.path()) != quillon::instance_socket_name(b.path()));
  }

  void released_lock_lets_the_next_copy_run() {
    QTemporaryDir dir;
    auto first = SingleInstance::acquire(dir.path());
    QVERIFY(first);
    // first stays alive to the end of the test, so it is release() and not the destructor that
    // frees the lock.
    first->release();
    auto next = SingleInstance::acquire(dir.path());
    QVERIFY(next);
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
