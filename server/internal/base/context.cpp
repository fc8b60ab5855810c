#include "context.h"

#include "mutex.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = sentinel("context canceled");
const Error ErrDeadlineExceeded = sentinel("context deadline exceeded");
const ValueKey<int> kMaxSynthAttemptsKey{"max synthesis attempts"};
const ValueKey<VoiceFallbackHook> kVoiceFallbackKey{"voice fallback hook"};

namespace detail {

// The cancellation machinery shared by a cancellable context and its value children.
struct CancelState {
  explicit CancelState(std::optional<TimePoint> d) : deadline(d) {}

  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  const std::optional<TimePoint> deadline;
  std::map<Context::CallbackId, std::function<void()>> callbacks GUARDED_BY(mu);
  Context::CallbackId next_id GUARDED_BY(mu) = 1;
  Context::CallbackId running_id GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);

  // Set once, before the state is shared; read-only after.
  std::shared_ptr<CancelState> parent;
  Context::CallbackId parent_cb GUARDED_BY(mu) = 0;

  ~CancelState();
  bool done();
  Error error();
  void cancel(const Error& e);
  Context::CallbackId on_done(std::function<void()> fn);
  void remove(Context::CallbackId id);
};

struct ContextState {
  std::shared_ptr<CancelState> cancel;          // null: never done
  std::shared_ptr<const ContextState> parent;   // for value look-ups
  const void* key = nullptr;
  std::any value;
};

namespace {

// One thread that ends contexts at their deadlines.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService t;
    return t;
  }
  void add(TimePoint when, const std::shared_ptr<CancelState>& s) {
    {
      MutexLock lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      q_.push(Item{when, s});
    }
    cv_.notify_one();
  }
  ~TimerService() {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Item {
    TimePoint when;
    std::weak_ptr<CancelState> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    MutexLock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      TimePoint when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(mu_, when);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      lk.unlock();
      s->cancel(ErrDeadlineExceeded);
      s.reset();
      lk.lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace

CancelState::~CancelState() {
  // No lock needed: nobody else holds this state any more.
  if (parent && parent_cb) parent->remove(parent_cb);
}

// A deadline that has passed counts at once, but the timer thread ends the context (sets its
// error, runs its callbacks) on its own thread. Ending it here would run the callbacks on the
// asking thread, which may hold a lock one of them takes: a channel asks done() under its own lock,
// and its wake-up callback takes that lock.
bool CancelState::done() {
  MutexLock lk(mu);
  return err || (deadline && Clock::now() >= *deadline);
}

Error CancelState::error() {
  MutexLock lk(mu);
  if (err) return err;
  if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
  return Error();
}

void CancelState::cancel(const Error& e) {
  {
    MutexLock lk(mu);
    if (err) return;
    err = e;
  }
  cv.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lk(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    try {
      fn();
    } catch (...) {
      // A callback must not take the cancelling task down with it.
    }
    fn = nullptr;
    {
      MutexLock lk(mu);
      running_id = 0;
    }
    cv.notify_all();
  }
  // Nothing more to hear from the parent.
  Context::CallbackId pcb;
  {
    MutexLock lk(mu);
    pcb = parent_cb;
    parent_cb = 0;
  }
  if (parent && pcb) parent->remove(pcb);
}

Context::CallbackId CancelState::on_done(std::function<void()> fn) {
  {
    MutexLock lk(mu);
    if (!err) {
      auto id = next_id++;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelState::remove(Context::CallbackId id) {
  if (id == 0) return;
  MutexLock lk(mu);
  if (callbacks.erase(id)) return;
  if (running_id == id && running_thread != std::this_thread::get_id()) {
    while (running_id == id) cv.wait(mu);
  }
}

}  // namespace detail

using detail::CancelState;
using detail::ContextState;
using detail::TimerService;

Context Context::background() {
  static const auto bg = std::make_shared<ContextState>();
  return Context(bg);
}

bool Context::done() const { return s_->cancel && s_->cancel->done(); }

Error Context::err() const { return s_->cancel ? s_->cancel->error() : Error(); }

std::optional<TimePoint> Context::deadline() const {
  if (!s_->cancel) return std::nullopt;
  return s_->cancel->deadline;
}

bool Context::wait_for(Duration d) const {
  auto& c = s_->cancel;
  if (!c) {
    std::this_thread::sleep_for(d);
    return false;
  }
  TimePoint until = Clock::now() + d;
  MutexLock lk(c->mu);
  // A deadline before `until` ends the context through the timer thread, which wakes us.
  while (!c->err) {
    if (!c->cv.wait_until(c->mu, until)) break;
  }
  bool ended = bool(c->err);
  lk.unlock();
  return ended || c->done();
}

void Context::wait() const {
  auto& c = s_->cancel;
  if (!c) {
    // Never done: block for good, as a receive on a nil channel would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lk(c->mu);
  while (!c->err) c->cv.wait(c->mu);
}

Context::CallbackId Context::on_done(std::function<void()> fn) const {
  if (!s_->cancel) return 0;
  return s_->cancel->on_done(std::move(fn));
}

void Context::remove(CallbackId id) const {
  if (s_->cancel) s_->cancel->remove(id);
}

const std::any* Context::find_value(const void* key) const {
  for (const ContextState* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

namespace {

std::pair<Context, CancelFunc> make_cancel(const Context& parent, std::optional<TimePoint> deadline) {
  const auto& pc = parent.state()->cancel;
  if (pc && pc->deadline && (!deadline || *pc->deadline < *deadline)) deadline = pc->deadline;
  auto cs = std::make_shared<CancelState>(deadline);
  auto st = std::make_shared<ContextState>();
  st->cancel = cs;
  st->parent = parent.state();
  if (pc) {
    std::weak_ptr<CancelState> weak = cs;
    cs->parent = pc;
    auto id = pc->on_done([weak, pc_raw = pc.get()] {
      if (auto child = weak.lock()) {
        Error e;
        {
          MutexLock lk(pc_raw->mu);
          e = pc_raw->err;
        }
        child->cancel(e);
      }
    });
    // When the parent had already ended, the callback ran inline and cancelled the child.
    MutexLock lk(cs->mu);
    if (!cs->err) cs->parent_cb = id;
  }
  if (deadline) TimerService::get().add(*deadline, cs);
  std::weak_ptr<CancelState> weak = cs;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
  };
  return {Context(st), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> with_cancel(const Context& parent) { return make_cancel(parent, std::nullopt); }

std::pair<Context, CancelFunc> with_deadline(const Context& parent, TimePoint deadline) {
  return make_cancel(parent, deadline);
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout) {
  return make_cancel(parent, Clock::now() + timeout);
}

Context without_cancel(const Context& parent) {
  auto st = std::make_shared<ContextState>();
  st->parent = parent.state();
  return Context(st);
}

Context with_value_any(const Context& parent, const void* key, std::any value) {
  auto st = std::make_shared<ContextState>();
  st->cancel = parent.state()->cancel;
  st->parent = parent.state();
  st->key = key;
  st->value = std::move(value);
  return Context(st);
}

Error sleep(const Context& ctx, Duration d) {
  if (ctx.wait_for(d)) return ctx.err();
  return Error();
}

}  // namespace base
