/*
 * Wraps a pthread rwlock in the method names that std::unique_lock and std::shared_lock expect.
 * With detection on, each thread lists the locks it holds, and a lock call consults that list
 * before it can block.
 */
#include "core/pkg/db/rwlock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vantorelm::db {

namespace {

// The locks the current thread holds (a handful at most).
thread_local std::vector<const RwLock*> t_held;

}  // namespace

RwLock::RwLock(bool detect_reentry, ReentryHandler on_reentry)
    : detect_(detect_reentry), on_reentry_(std::move(on_reentry)) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

bool RwLock::HeldByThisThread() const { return std::find(t_held.begin(), t_held.end(), this) != t_held.end(); }

// Runs before the pthread call, since a check after it would never be reached in a deadlock. If
// the handler returns, the caller goes on to take the lock.
void RwLock::Enter() {
  if (!detect_) return;
  if (HeldByThisThread()) {
    if (on_reentry_) {
      on_reentry_(*this);
    } else {
      std::fprintf(stderr, "repository lock taken again on a thread that holds it\n");
      std::abort();
    }
  }
}

void RwLock::Leave() {
  if (!detect_) return;
  // Removes one mark per unlock, matching the one added per lock.
  auto it = std::find(t_held.begin(), t_held.end(), this);
  if (it != t_held.end()) t_held.erase(it);
}

void RwLock::lock() {
  Enter();
  pthread_rwlock_wrlock(&lock_);
  // Marked only once acquired, so a waiting thread does not count as a holder.
  if (detect_) t_held.push_back(this);
}

void RwLock::unlock() {
  Leave();
  pthread_rwlock_unlock(&lock_);
}

void RwLock::lock_shared() {
  Enter();
  pthread_rwlock_rdlock(&lock_);
  if (detect_) t_held.push_back(this);
}

void RwLock::unlock_shared() {
  Leave();
  pthread_rwlock_unlock(&lock_);
}

}  // namespace vantorelm::db
