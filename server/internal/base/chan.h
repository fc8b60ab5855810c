// Bounded channels and waiting on several sources at once.
//
// Chan<T> is a bounded FIFO shared between tasks: try_send never blocks (a full or closed channel
// refuses the item and the caller counts the drop), recv blocks with a timeout and a context.
// Select waits on several sources (channel items, a Signal, a Ticker, a context's end, a
// deadline) and runs the handler of the one that is ready.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "context.h"
#include "mutex.h"

namespace base {

// Woken by the sources a Select waits on.
class Waiter {
 public:
  void notify() {
    {
      MutexLock lk(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or until the deadline (none: no deadline); clears the notice.
  void wait_until(std::optional<TimePoint> deadline) {
    MutexLock lk(mu_);
    if (deadline) {
      cv_.wait_until(mu_, *deadline, [&]() REQUIRES(mu_) { return pending_; });
    } else {
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return pending_; });
    }
    pending_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// Something a Select can wait on.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  virtual void subscribe(const std::shared_ptr<Waiter>& w) = 0;
  virtual void unsubscribe(const std::shared_ptr<Waiter>& w) = 0;
};

namespace detail {
class WaiterList {
 public:
  void add(const std::shared_ptr<Waiter>& w) { list_.push_back(w); }
  void remove(const std::shared_ptr<Waiter>& w) {
    list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end());
  }
  void notify_all() const {
    for (auto& w : list_) w->notify();
  }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};
}  // namespace detail

enum class RecvStatus { Ok, Closed, Timeout, Canceled };

template <class T>
struct Received {
  std::optional<T> value;
  RecvStatus status = RecvStatus::Ok;
  bool ok() const { return status == RecvStatus::Ok; }
};

template <class T>
class Chan : public WaitSource {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v unless the channel is full or closed; never blocks.
  bool try_send(T v) {
    {
      MutexLock lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      waiters_.notify_all();
    }
    cv_.notify_one();
    return true;
  }

  // Queues v, waiting for room. Fails when the channel is closed or ctx ends first.
  Error send(const Context& ctx, T v) {
    auto id = ctx.on_done([this] {
      MutexLock lk(mu_);
      cv_.notify_all();
    });
    Error err;
    {
      MutexLock lk(mu_);
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || q_.size() < cap_ || ctx.done(); });
      if (closed_) {
        err = Error::make("send on closed channel");
      } else if (q_.size() < cap_) {
        q_.push_back(std::move(v));
        waiters_.notify_all();
      } else {
        err = ctx.err();
      }
    }
    ctx.remove(id);
    cv_.notify_all();
    return err;
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      MutexLock lk(mu_);
      if (q_.empty()) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  // Takes the next item. Queued items are still delivered after close; then Closed.
  Received<T> recv(const Context& ctx, std::optional<Duration> timeout = std::nullopt) {
    auto id = ctx.on_done([this] {
      MutexLock lk(mu_);
      cv_.notify_all();
    });
    Received<T> r;
    {
      MutexLock lk(mu_);
      auto ready = [&]() REQUIRES(mu_) { return !q_.empty() || closed_ || ctx.done(); };
      if (timeout) {
        cv_.wait_for(mu_, *timeout, ready);
      } else {
        cv_.wait(mu_, ready);
      }
      if (!q_.empty()) {
        r.value.emplace(std::move(q_.front()));
        q_.pop_front();
      } else if (closed_) {
        r.status = RecvStatus::Closed;
      } else if (ctx.done()) {
        r.status = RecvStatus::Canceled;
      } else {
        r.status = RecvStatus::Timeout;
      }
    }
    ctx.remove(id);
    cv_.notify_all();
    return r;
  }

  Received<T> recv(std::optional<Duration> timeout = std::nullopt) {
    return recv(Context::background(), timeout);
  }

  void close() {
    {
      MutexLock lk(mu_);
      closed_ = true;
      waiters_.notify_all();
    }
    cv_.notify_all();
  }

  bool closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    MutexLock lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

  void subscribe(const std::shared_ptr<Waiter>& w) override {
    MutexLock lk(mu_);
    waiters_.add(w);
    if (!q_.empty() || closed_) w->notify();
  }
  void unsubscribe(const std::shared_ptr<Waiter>& w) override {
    MutexLock lk(mu_);
    waiters_.remove(w);
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  const std::size_t cap_;
  bool closed_ GUARDED_BY(mu_) = false;
  detail::WaiterList waiters_ GUARDED_BY(mu_);
};

// A one-slot wake-up: notify() marks it pending, a Select case takes the mark. Many notifies
// before a take count as one, like a channel of capacity one that drops when full.
class Signal : public WaitSource {
 public:
  void notify() {
    MutexLock lk(mu_);
    pending_ = true;
    waiters_.notify_all();
  }
  bool take() {
    MutexLock lk(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }
  void subscribe(const std::shared_ptr<Waiter>& w) override {
    MutexLock lk(mu_);
    waiters_.add(w);
    if (pending_) w->notify();
  }
  void unsubscribe(const std::shared_ptr<Waiter>& w) override {
    MutexLock lk(mu_);
    waiters_.remove(w);
  }

 private:
  Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
  detail::WaiterList waiters_ GUARDED_BY(mu_);
};

// A periodic tick for Select. Ticks missed while nobody waited collapse into one.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}
  Duration period() const { return period_; }
  TimePoint next() const { return next_; }
  void reset() { next_ = Clock::now() + period_; }
  // Takes the tick when it is due.
  bool take(TimePoint now) {
    if (now < next_) return false;
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  Duration period_;
  TimePoint next_;
};

// Select: register cases, then wait() runs the handler of one ready case and returns its index.
// Cases are tried in a rotating order, so a busy source cannot starve the others. A Select can be
// reused for many waits; the sources must outlive it.
class Select {
 public:
  template <class T>
  Select& recv(Chan<T>& ch, std::function<void(T)> on_item, std::function<void()> on_closed = {}) {
    Chan<T>* c = &ch;
    cases_.push_back(Case{c, [c, on_item, on_closed]() -> bool {
                            if (auto v = c->try_recv()) {
                              on_item(std::move(*v));
                              return true;
                            }
                            if (c->closed()) {
                              if (on_closed) on_closed();
                              return true;
                            }
                            return false;
                          },
                          nullptr, std::nullopt});
    return *this;
  }
  Select& signal(Signal& s, std::function<void()> fn) {
    Signal* p = &s;
    cases_.push_back(Case{p, [p, fn]() -> bool {
                            if (!p->take()) return false;
                            fn();
                            return true;
                          },
                          nullptr, std::nullopt});
    return *this;
  }
  Select& tick(Ticker& t, std::function<void()> fn) {
    Ticker* p = &t;
    cases_.push_back(Case{nullptr, [p, fn]() -> bool {
                            if (!p->take(Clock::now())) return false;
                            fn();
                            return true;
                          },
                          [p] { return p->next(); }, std::nullopt});
    return *this;
  }
  // Ready once the context has ended (and stays ready).
  Select& done(const Context& ctx, std::function<void()> fn) {
    Context c = ctx;
    cases_.push_back(Case{nullptr, [c, fn]() -> bool {
                            if (!c.done()) return false;
                            fn();
                            return true;
                          },
                          nullptr, c});
    return *this;
  }
  // Ready at a fixed time point.
  Select& at(TimePoint when, std::function<void()> fn) {
    cases_.push_back(Case{nullptr, [when, fn]() -> bool {
                            if (Clock::now() < when) return false;
                            fn();
                            return true;
                          },
                          [when] { return when; }, std::nullopt});
    return *this;
  }

  // Blocks until one case is ready; runs it; returns its index in registration order.
  std::size_t wait();
  // Like wait, but returns nullopt without running anything when nothing is ready.
  std::optional<std::size_t> poll();

 private:
  struct Case {
    WaitSource* source;
    std::function<bool()> try_fire;
    std::function<TimePoint()> due;  // for time-based cases
    std::optional<Context> ctx;      // for context cases
  };
  std::optional<std::size_t> try_all();

  std::vector<Case> cases_;
  std::size_t start_ = 0;
};

}  // namespace base
