#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "app/single_instance.h"

using quillon::SingleInstance;
using Outcome = SingleInstance::Outcome;
using namespace std::chrono_literals;

namespace {

const SingleInstance::Timings kShort{.answer = 300ms, .lock = 600ms};

// The lock as another process holds it: the file locked through a descriptor of its own.
struct Holder {
  int fd;
  explicit Holder(const QString& dir)
      : fd(::open((dir + "/quillon.lock").toUtf8().constData(), O_RDWR | O_CREAT, 0600)) {
    ::flock(fd, LOCK_EX);
  }
  ~Holder() { let_go(); }
  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void a_second_copy_asks_the_first_to_raise() {
    QTemporaryDir dir;
    auto first = SingleInstance::acquire(dir.path());
    QCOMPARE(first.outcome, Outcome::Acquired);
    QSignalSpy raised(first.instance.get(), &SingleInstance::raise_requested);
    // The second copy waits for the answer of the socket while the first serves it.
    std::optional<SingleInstance::Acquisition> second;
    std::thread other([&] { second = SingleInstance::acquire(dir.path()); });
    QVERIFY(QTest::qWaitFor([&] { return raised.count() == 1; }, 20000));
    other.join();
    QCOMPARE(second->outcome, Outcome::Raised);
    QVERIFY(!second->instance);
  }

  void another_data_folder_is_another_copy() {
    QTemporaryDir a, b;
    auto first = SingleInstance::acquire(a.path());
    auto second = SingleInstance::acquire(b.path());
    QVERIFY(first.instance && second.instance);
    QVERIFY(quillon::instance_socket_name(a.path()) != quillon::instance_socket_name(b.path()));
  }

  void released_lock_lets_the_next_copy_run() {
    QTemporaryDir dir;
    auto first = SingleInstance::acquire(dir.path());
    QVERIFY(first.instance);
    first.instance->release();
    auto next = SingleInstance::acquire(dir.path());
    QCOMPARE(next.outcome, Outcome::Acquired);
  }

  // What a power cut, a crash or an older version left in place of the lock is no copy that runs:
  // the lock is taken over.
  void a_lock_nobody_holds_is_taken_over_whatever_it_holds() {
    const std::vector<std::pair<const char*, std::function<void(const QString&)>>> leftovers{
        {"an empty file", [](const QString& lock) { QFile(lock).open(QIODevice::WriteOnly); }},
        {"garbage",
         [](const QString& lock) {
           QFile f(lock);
           f.open(QIODevice::WriteOnly);
           f.write("\xff\x00garbage\n12345\nhost\n", 20);
         }},
        {"the process id of a copy long gone",
         [](const QString& lock) {
           QFile f(lock);
           f.open(QIODevice::WriteOnly);
           f.write(QByteArray::number(::getpid()) + "\nquillon\nhost\n");
         }},
        {"an empty folder", [](const QString& lock) { QDir().mkpath(lock); }},
    };
    for (const auto& [what, leave] : leftovers) {
      QTemporaryDir dir;
      leave(dir.path() + "/quillon.lock");
      auto got = SingleInstance::acquire(dir.path(), kShort);
      QVERIFY2(got.outcome == Outcome::Acquired, what);
    }
  }

  void a_data_folder_that_cannot_hold_the_lock_says_why() {
    QTemporaryDir dir;
    QFile file(dir.path() + "/data");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QDir().mkpath(dir.path() + "/full/quillon.lock/inside"));
    const std::vector<std::pair<QString, QString>> cases{
        {dir.path() + "/data", "路径上有同名的文件,不是文件夹"},
        {dir.path() + "/data/below", "路径上有同名的文件,不是文件夹"},
        {dir.path() + "/full", "quillon.lock 是一个文件夹"},
    };
    for (const auto& [folder, reason] : cases) {
      auto got = SingleInstance::acquire(folder, kShort);
      QCOMPARE(got.outcome, Outcome::Unusable);
      QVERIFY(!got.instance);
      QCOMPARE(QString::fromStdString(got.reason), folder + ": " + reason);
    }
  }

  // A copy that holds the lock and does not answer (it is quitting): the next start waits for it
  // to let go, and says so when it does not.
  void a_copy_that_does_not_answer() {
    QTemporaryDir dir;
    {
      Holder holder(dir.path());
      auto got = SingleInstance::acquire(dir.path(), kShort);
      QCOMPARE(got.outcome, Outcome::NoAnswer);
    }
    Holder quitting(dir.path());
    std::thread ends([&] {
      std::this_thread::sleep_for(400ms);
      quitting.let_go();
    });
    auto got = SingleInstance::acquire(dir.path(), SingleInstance::Timings{.answer = 200ms, .lock = 10s});
    ends.join();
    QCOMPARE(got.outcome, Outcome::Acquired);
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
