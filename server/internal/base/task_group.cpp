/*
 * Runs named functions on threads of their own and joins them later. Each thread is listed with a
 * shared done flag; go reaps the entries whose flag is set, while wait and close swap the list out
 * under the lock and join outside it, so that running tasks can still take the lock.
 */
#include "base/task_group.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace base {

TaskGroup::TaskGroup(std::string owner, const Context& parent) : owner_(std::move(owner)), ctx_(parent) {
  std::tie(ctx_, cancel_) = with_cancel(parent);
}

TaskGroup::~TaskGroup() {
  close();
  // Left only when the last task destroys its own group: nobody else is there to join it.
  MutexLock lk(mu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

void TaskGroup::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // The flag is set after fn has ended, so this join does not wait for a task's work while mu_
    // is held.
    if (it->thread.joinable()) it->thread.join();
    it = tasks_.erase(it);
  }
}

bool TaskGroup::go(std::string name, std::function<void(const Context&)> fn) {
  MutexLock lk(mu_);
  if (closed_) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // name is copied, not moved, because the handler below still logs it.
    std::thread t([owner = owner_, name, ctx = ctx_, done, fn = std::move(fn)] {
      try {
        fn(ctx);
      } catch (...) {
        try {
          logf("[{}] task {} ended by an uncaught exception: {}", owner, name,
               exception_text(std::current_exception()));
        } catch (...) {
        }
      }
      done->store(true);
    });
    tasks_.push_back(task{std::move(name), std::move(t), std::move(done)});
  } catch (const std::exception& e) {
    logf("[{}] cannot start task {}: {}", owner_, name, e.what());
    return false;
  }
  return true;
}

void TaskGroup::join_all(std::list<task> ts) {
  const auto self = std::this_thread::get_id();
  std::list<task> mine;
  for (auto it = ts.begin(); it != ts.end();) {
    // Taken before the splice, which moves the node into mine, where stepping on from it would
    // leave ts.
    auto next = std::next(it);
    if (it->thread.get_id() == self) {
      mine.splice(mine.end(), ts, it);
    } else if (it->thread.joinable()) {
      it->thread.join();
    }
    it = next;
  }
  if (!mine.empty()) {
    MutexLock lk(mu_);
    tasks_.splice(tasks_.end(), mine);
  }
}

void TaskGroup::wait() {
  std::list<task> ts;
  {
    MutexLock lk(mu_);
    ts.swap(tasks_);
  }
  join_all(std::move(ts));
}

void TaskGroup::close() {
  std::list<task> ts;
  {
    MutexLock lk(mu_);
    // Set under the same lock as the swap, so no go can add a task that this close would miss.
    closed_ = true;
    ts.swap(tasks_);
  }
  if (cancel_) cancel_();
  join_all(std::move(ts));
}

int TaskGroup::running() {
  MutexLock lk(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace base
