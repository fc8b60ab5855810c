// Child processes for tests that run a whole program: environment, captured output, exit code.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testlib {

// The child's standard output and error are read all along by a thread of their own, so a child
// that logs a lot never blocks on a full pipe, however seldom the test looks at its output.
class Process {
 public:
  // Starts argv[0] with exactly env as its environment; stdout and stderr are captured.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of standard output (without the newline); nullopt on end or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for the exit code (-signal when killed by a signal); nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int sig = 9);
  // Everything read from standard output / error so far (draining what is ready).
  std::string out();
  std::string err();
  // Waits until standard error holds part; false when the child's error stream ended, or the
  // time ran out, without it.
  bool waitErr(std::string_view part, std::chrono::milliseconds timeout);

 private:
  void readAll();  // the reader thread
  void readReady();  // reads what the pipes hold now; with mu_ held
  pid_t pid_ = -1;
  int outFD_ = -1, errFD_ = -1;
  std::mutex mu_;
  std::condition_variable more_;  // output arrived or a pipe ended
  bool outEof_ = false, errEof_ = false;
  std::string out_, err_;
  size_t outPos_ = 0;
  std::optional<int> status_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testlib
