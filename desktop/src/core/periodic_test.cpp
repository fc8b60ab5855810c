#include <QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/periodic.h"

using namespace quillon;
using namespace std::chrono_literals;

class PeriodicTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void cleanup() { set_log_sink({}); }

  // A run that throws is logged, and the runs go on.
  void a_run_that_throws_is_logged_and_the_next_comes() {
    std::mutex mu;
    std::condition_variable ran;
    int runs = 0;
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
    PeriodicThread thread("[test] run failed", 1ms, [&] {
      std::unique_lock g(mu);
      ++runs;
      ran.notify_all();
      if (runs == 1) throw std::runtime_error("boom");
    });
    thread.start();
    {
      std::unique_lock g(mu);
      QVERIFY(ran.wait_for(g, 20s, [&] { return runs >= 3; }));
    }
    thread.stop();
    std::lock_guard g(mu);
    QCOMPARE(lines.at(0), std::string("[test] run failed: boom\n"));
  }

  // stop wakes the wait: with a period of an hour it returns without a run.
  void stop_is_prompt_and_waits_for_no_period() {
    int runs = 0;
    PeriodicThread thread("[test] run failed", 1h, [&] { ++runs; });
    thread.start();
    thread.start();  // once
    thread.stop();
    QCOMPARE(runs, 0);
  }
};

QTEST_GUILESS_MAIN(PeriodicTest)
#include "periodic_test.moc"
