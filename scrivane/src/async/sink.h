// The synchronous half of an output: it formats the events it is given and
// writes them at once. Every output is a sink; its appender either hands it
// the events from a writer thread (the queued layer) or on each caller's
// thread (a direct appender).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Under the queued layer, used by one thread at a time. Under a direct
// appender, by every caller's thread at once, each adding an event and
// writing it: such a sink keeps what each thread added for that thread.
class Sink {
 public:
  using Clock = std::chrono::steady_clock;

  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;

  // Formats one event for the next write.
  virtual void add(const LogEvent& event) = 0;
  // The bytes added since the last write, so a writer knows when to stop
  // gathering.
  virtual std::size_t addedBytes() const = 0;
  // Writes what was added. When some of it must wait (the server is away
  // or busy) it is kept, and the answer is when to try again.
  virtual std::optional<Clock::time_point> write() = 0;
  // How many lines it keeps for a later write; a sink that writes all it
  // is given keeps none.
  virtual std::size_t kept() const { return 0; }
  // Whether it is connected to its server at the moment, so that a server
  // that takes lines slowly is waited for at the end.
  virtual bool connectedNow() const { return false; }
  // The end: what it keeps is given up, and the answer says how many lines
  // were lost ("dropped 3 lines that the journal did not take"), or is
  // empty.
  virtual std::string giveUp() { return {}; }
  // In a forked child: what the parent had added is the parent's, and a
  // connection shared with it must not carry the child's lines.
  virtual void forked() {}
  virtual void close() = 0;
};

}  // namespace scrivane::detail
