// A recording category's ring: the last calls of the category at every
// level, the ones below its level too, kept so that they can be written when
// an error comes or the program crashes, or read by the supervisor after the
// process died. The ring lives in the supervisor's region when the process
// has one and room is left there, else in the process's own memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/record_layout.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

class RecordRing {
 public:
  // A ring of `slots` calls for `category`.
  static std::shared_ptr<RecordRing> make(std::string_view category, uint32_t slots);

  RecordRing(std::unique_ptr<record::Slot[]> own, std::span<record::Slot> slots);
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;
  ~RecordRing();

  // Keeps the call, marked as written by the process or not.
  void record(const LogEvent& event, bool written);

  struct Call {
    int64_t level;
    std::chrono::system_clock::time_point ts;
    std::vector<Item> items;
  };
  // The calls kept and not written yet, oldest first; they count as written
  // from now on. With `tryOnly`, nothing when another thread holds the ring
  // (the crash handler's case: it may have crashed inside record).
  std::vector<Call> takeUnwritten(bool tryOnly = false);

  std::size_t slots() const { return slots_.size(); }

 private:
  // Around fork: every ring's lock is held, so that a child does not start
  // with one another thread held; in the child a ring in the region moves
  // to memory of its own, so the child's calls never land among its
  // parent's, which the supervisor reads as the parent's.
  static void prepareFork();
  static void resumeParent();
  static void resumeChild();

  std::mutex mutex_;
  std::unique_ptr<record::Slot[]> own_;  // none for a ring in a region
  std::span<record::Slot> slots_;
  uint64_t next_ = 1;  // the next call's sequence
};

}  // namespace scrivane::detail
