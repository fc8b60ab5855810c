// TaskGroup: the one way the server runs work in the background.
//
// Every task is a named function run on a thread of its own, under the group's context. close()
// cancels that context, waits for every task and refuses new ones; the destructor closes. wait()
// waits for the tasks started so far without cancelling anything. Nothing a task throws leaves
// its thread: the group logs it with the task's name. No thread of a group is ever detached, so
// whatever a task uses only has to outlive the group.
//
// Thread model: go, wait, close and running may be called from any thread, the group's own tasks
// included; a task that waits for or closes its own group is not waited for by itself (it ends
// after), and the rest are.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class TaskGroup {
 public:
  // owner names the group in the log ("[owner] task <name> failed: ..."). The group's context is
  // a child of parent.
  explicit TaskGroup(std::string owner, const Context& parent = Context::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(ctx) on a thread of its own, ctx being the group's context. False (fn not run) once
  // the group is closed, or when no thread can be had (then logged).
  bool go(std::string name, std::function<void(const Context&)> fn) EXCLUDES(mu_);
  // Waits until every task started before the call has ended. The group stays open.
  void wait() EXCLUDES(mu_);
  // Cancels the group's context and waits for every task; later calls of go refuse. Idempotent.
  void close() EXCLUDES(mu_);
  // Tasks started and not yet ended.
  int running() EXCLUDES(mu_);
  // The group's context: done once the group closes (or its parent ends).
  const Context& context() const { return ctx_; }

 private:
  struct task {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() REQUIRES(mu_);
  // Joins every task of ts except the calling thread's, which goes back into the group.
  void join_all(std::list<task> ts) EXCLUDES(mu_);

  const std::string owner_;
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<task> tasks_ GUARDED_BY(mu_);
};

}  // namespace base
