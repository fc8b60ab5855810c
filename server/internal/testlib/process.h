// Child processes for tests that run a whole program: environment, captured output, exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

class Process {
 public:
  // Starts argv[0] with exactly env as its environment; stdout and stderr are captured.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of standard output (without the newline); nullopt on end or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the exit code (-signal when killed by a signal); nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int sig = 9);
  // Everything read from standard output / error so far (draining what is ready).
  std::string out();
  std::string err();

 private:
  void drain(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  size_t out_pos_ = 0;
  std::optional<int> status_;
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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace testlib
