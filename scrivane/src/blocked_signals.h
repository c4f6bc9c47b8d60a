// Every signal blocked in the calling thread for a while: a thread started
// meanwhile begins with all of them blocked, so no signal sent to the
// process can land on a library thread, not even before its first
// instruction.
#pragma once

#include <pthread.h>

#include <csignal>

namespace scrivane::detail {

class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

}  // namespace scrivane::detail
