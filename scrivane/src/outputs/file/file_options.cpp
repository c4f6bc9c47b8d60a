// Reading the file output's options.
#include "outputs/file/file_options.h"

namespace scrivane::detail {
namespace {

constexpr std::array<KnownOption<FileOptions>, 10> fileOptions{{
    {"file",
     [](const Item& item, FileOptions& options) -> Problem {
       const std::string* text = item.text();
       if (text == nullptr) return expected("a path as text", item);
       // A NUL would cut the path short where the system reads it: such a
       // path opens nothing.
       const bool cut = text->find('\0') != std::string::npos;
       options.path = cut ? std::string() : *text;
       if (cut) return std::string("contains a NUL character");
       // Opens nothing, as designed for records in code; a file names one.
       if (text->empty()) return std::string("expected a path, got an empty text");
       return std::nullopt;
     }},
    {"layout",
     [](const Item& item, FileOptions& options) { return readLayout(item, options.layout); }},
    {"time", [](const Item& item, FileOptions& options) { return readTime(item, options.time); }},
    {"location", readLocation<FileOptions>},
    {"repeats", readRepeats<FileOptions>},
    {"max_size",
     [](const Item& item, FileOptions& options) {
       return readCount(item, 1, UINT64_MAX, options.maxSize);
     }},
    {"max_files",
     [](const Item& item, FileOptions& options) {
       return readCount(item, 1, FileOptions::maxRotatedFiles, options.maxFiles);
     }},
    {"queue", readQueue<FileOptions>},
    {"queue_bytes", readQueueBytes<FileOptions>},
    {"flush_on", readFlushOn<FileOptions>},
}};

}  // namespace

ReadOptions<FileOptions> readFileOptions(const OptionTable& table) {
  auto result = readWith(table, fileOptions);
  if (table.contains("max_files") && result.options.maxSize == 0) {
    result.problems.push_back({"max_files", "has no effect without max_size"});
  }
  return result;
}

}  // namespace scrivane::detail
