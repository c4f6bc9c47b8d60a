// Reading the journal output's options.
#include "outputs/journal/journal_options.h"

namespace scrivane::detail {
namespace {

// Ties each key of the journal output's options to the reader that checks its value and stores it
// in JournalOptions. readWith searches this table, and an unknown key's problem lists the keys in
// this order.
constexpr std::array<KnownOption<JournalOptions>, 7> journalOptions{{
    {"socket",
     [](const Item& item, JournalOptions& options) {
       return readName(item, "a socket's path", options.socket);
     }},
    {"identifier",
     [](const Item& item, JournalOptions& options) {
       return readName(item, "an identifier", options.identifier);
     }},
    {"queue", readQueue<JournalOptions>},
    {"queue_bytes", readQueueBytes<JournalOptions>},
    {"flush_on", readFlushOn<JournalOptions>},
    {"location", readLocation<JournalOptions>},
    {"repeats", readRepeats<JournalOptions>},
}};

}  // namespace

ReadOptions<JournalOptions> readJournalOptions(const OptionTable& table) {
  // A key absent from the configuration keeps the initial value JournalOptions gives its field.
  return readWith(table, journalOptions);
}

}  // namespace scrivane::detail
