// Thread-safety annotations: the lock rules that the headers state in words, in a form clang's
// -Wthread-safety checks at compile time. Under other compilers every macro is empty, so the
// annotations cost nothing and change nothing.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_);                 // read or written only with mu_ held
//   void bumpLocked() REQUIRES(mu_);            // the caller holds mu_
//   void refresh() EXCLUDES(mu_);               // the caller must not hold mu_ (it takes it)
//
// The annotations add to the prose, they do not replace it: a header still says in words which
// thread does what, the order locks are taken in and who owns what.
#pragma once

#if defined(__clang__)
#define QUILLON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLON_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (the string names the kind in diagnostics).
#define CAPABILITY(x) QUILLON_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY QUILLON_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with the lock held (shared for reads).
#define GUARDED_BY(x) QUILLON_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: the pointed-to data is guarded by the lock (the pointer itself is not).
#define PT_GUARDED_BY(x) QUILLON_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) QUILLON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock(s), exclusively or at least shared.
#define REQUIRES(...) QUILLON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock(s); the function takes them itself.
#define EXCLUDES(...) QUILLON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes (or releases) the lock(s) and returns with them held (or free).
#define ACQUIRE(...) QUILLON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUILLON_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it tries to take the lock; the first argument is the return value on success.
#define TRY_ACQUIRE(...) QUILLON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it checks at run time that the lock is held, and the analysis trusts it after.
#define ASSERT_CAPABILITY(x) QUILLON_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the lock.
#define RETURN_CAPABILITY(x) QUILLON_THREAD_ANNOTATION(lock_returned(x))

// On a function: the analysis skips its body. For the few places whose locking the analysis
// cannot follow; each says why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUILLON_THREAD_ANNOTATION(no_thread_safety_analysis)
