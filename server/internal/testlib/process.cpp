/*
 * Starts a child with fork and execve and collects its two output pipes into strings that callers
 * search, wait on or copy. A reader thread polls the pipes and calls readReady, but callers also
 * drain them directly, so mu_ guards the text, the end flags and the exit status alike. The more_
 * condition variable wakes readLine and waitErr after new data or an end. The rest handles
 * temporary folders and whole-file reads and writes.
 */
#include "testlib/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testlib {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointer arrays are built before fork, as a child forked from a threaded process should not
  // allocate memory. They point into argv and envs, which must stay unchanged until execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The read ends are made non-blocking because readReady reads until EAGAIN while holding mu_; a
  // blocking read there would stall every other method.
  outFD_ = out[0];
  errFD_ = err[0];
  ::fcntl(outFD_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFD_, F_SETFL, O_NONBLOCK);
  reader_ = std::thread([this] { readAll(); });
}

Process::~Process() {
  bool ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended = status_.has_value();
  }
  if (!ended) {
    kill(SIGKILL);
    wait(std::chrono::seconds(10));
  }
  // The reader must be joined before its descriptors are closed. The flag is needed because a
  // grandchild may still hold a pipe open, so the end may never come.
  stop_ = true;
  reader_.join();
  if (outFD_ >= 0) ::close(outFD_);
  if (errFD_ >= 0) ::close(errFD_);
}

void Process::readReady() {
  char buf[4096];
  int fds[2] = {outFD_, errFD_};
  bool* eof[2] = {&outEof_, &errEof_};
  for (int i = 0; i < 2; ++i) {
    while (!*eof[i]) {
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) *eof[i] = true;  // the child and everything it started closed the pipe
      break;                       // EAGAIN: nothing more for now
    }
  }
}

void Process::readAll() {
  while (!stop_) {
    bool outOpen, errOpen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      outOpen = !outEof_;
      errOpen = !errEof_;
    }
    if (!outOpen && !errOpen) break;
    // poll skips a negative descriptor, so an ended pipe does not wake it over and over. The 50 ms
    // limit bounds how long stop_ goes unnoticed.
    pollfd fds[2] = {{outOpen ? outFD_ : -1, POLLIN, 0}, {errOpen ? errFD_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      readReady();
    }
    more_.notify_all();
  }
  more_.notify_all();
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto nl = out_.find('\n', outPos_);
    if (nl != std::string::npos) {
      std::string line = out_.substr(outPos_, nl - outPos_);
      outPos_ = nl + 1;
      return line;
    }
    // Checked after the search, so complete lines still buffered are handed out even after the
    // child has ended. A last line without a newline is not returned here but stays visible in
    // out().
    if (outEof_ || status_) return std::nullopt;
    if (more_.wait_until(lock, until) == std::cv_status::timeout) {
      readReady();
      nl = out_.find('\n', outPos_);
      if (nl == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_) return status_;
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // waitpid yields the status once, so it is kept for later calls. Exit code 3 gives 3,
        // SIGKILL gives -9, and a failed execve shows as 127.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        readReady();
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::kill(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once the child is reaped its pid may belong to another process, so the status is checked under
  // the same lock that wait reaps under.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Process::out() {
  std::lock_guard<std::mutex> lock(mu_);
  readReady();
  return out_;
}

std::string Process::err() {
  std::lock_guard<std::mutex> lock(mu_);
  readReady();
  return err_;
}

bool Process::waitErr(std::string_view part, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    readReady();
    if (err_.find(part) != std::string::npos) return true;
    if (errEof_) return false;
    if (more_.wait_until(lock, until) == std::cv_status::timeout) {
      readReady();
      return err_.find(part) != std::string::npos;
    }
  }
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace testlib
