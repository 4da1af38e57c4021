// The repository's reader-writer lock.
//
// A pthread rwlock of the writer-preferring kind: once a writer waits, new
// readers queue behind it, so a stream of reads cannot starve the upload or
// sync writers. The lock is not re-entrant; taking it again on a thread that
// holds it would deadlock (a read under a waiting writer) and is a programming
// fault, detected in debug builds through a thread-local marker. Safe for
// concurrent use.
#pragma once

#include <pthread.h>

#include <functional>

namespace vantorelm::db {

class RwLock {
 public:
  // Called when a thread takes the lock while holding it already; the default
  // (debug builds) writes to stderr and aborts.
  using ReentryHandler = std::function<void(const RwLock&)>;

#ifdef NDEBUG
  static constexpr bool kDetectReentryByDefault = false;
#else
  static constexpr bool kDetectReentryByDefault = true;
#endif

  explicit RwLock(bool detect_reentry = kDetectReentryByDefault, ReentryHandler on_reentry = {});
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // True when the calling thread holds this lock (tracked only with detection on).
  bool HeldByThisThread() const;

 private:
  void Enter();
  void Leave();

  pthread_rwlock_t lock_;
  bool detect_;
  ReentryHandler on_reentry_;
};

}  // namespace vantorelm::db
