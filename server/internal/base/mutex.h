// The locks of the server: thin wrappers over the standard ones that carry thread-safety
// annotations (thread_annotations.h), so that clang checks every GUARDED_BY field is touched
// with its lock held.
//
//   Mutex        an exclusive lock (std::mutex)
//   SharedMutex  a lock many readers may hold at once (std::shared_mutex)
//   MutexLock    holds a Mutex until it goes out of scope; it may be unlocked and locked again
//                in between (as std::unique_lock)
//   WriterLock   the same for a SharedMutex, held exclusively
//   ReaderLock   holds a SharedMutex shared until it goes out of scope
//   CondVar      a condition variable waited on with a Mutex held (std::condition_variable)
//
// None of them adds work to the standard ones: each call is the standard call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a callback run under the lock).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds mu exclusively from construction to destruction; unlock() and lock() let go of it and
// take it again in between. (The bodies are the standard calls; the analysis follows the
// annotations on the declarations instead.)
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};
using MutexLock = BasicLock<Mutex>;
// Holds a SharedMutex exclusively.
using WriterLock = BasicLock<SharedMutex>;

// Holds mu shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex: every wait is called with the mutex held, lets go of it
// while it sleeps and holds it again when it returns. A predicate reads guarded fields, so a
// lambda given as one says so: [&]() REQUIRES(mu_) { return ready_; }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // The predicate runs with mu held, which the analysis cannot see through the template.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(mu);
  }

  // False when the time ran out.
  template <class C, class D>
  bool wait_until(Mutex& mu, const std::chrono::time_point<C, D>& t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, t) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  // The predicate's last value.
  template <class C, class D, class Pred>
  bool wait_until(Mutex& mu, const std::chrono::time_point<C, D>& t, Pred pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!wait_until(mu, t)) return pred();
    }
    return true;
  }
  template <class R, class P>
  bool wait_for(Mutex& mu, const std::chrono::duration<R, P>& d) REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d);
  }
  template <class R, class P, class Pred>
  bool wait_for(Mutex& mu, const std::chrono::duration<R, P>& d, Pred pred) REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace base
