// The options of the journal output: journald's socket, the identifier,
// the queue and the level whose calls wait for their entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "levels.h"
#include "outputs/output_options.h"
#include "outputs/server_sink.h"

namespace scrivane::detail {

struct JournalOptions {
  std::string socket = "/run/systemd/journal/socket";  // "socket"
  std::string identifier;                              // "identifier"; empty: the program's name
  std::size_t queue = serverQueue;                     // "queue"
  std::size_t queueBytes = defaultQueueBytes;          // "queue_bytes"
  std::optional<Level> flushOn;                        // "flush_on"
  bool location = false;                               // "location"
  bool repeats = false;                                // "repeats"
};

ReadOptions<JournalOptions> readJournalOptions(const OptionTable& table);

}  // namespace scrivane::detail
