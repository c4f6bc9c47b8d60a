#include "appender_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>
#include <variant>

#include "levels.h"
#include "printf.h"

namespace scrivane::detail {
namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  return std::ranges::equal(text, lowerCase, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// An option's value as a message shows it: `text "x"`, `integer -3`.
std::string describe(const Item& item) {
  std::string kind;
  if (item.text() != nullptr) {
    kind = "text ";
  } else if (std::holds_alternative<int64_t>(item.value()) ||
             std::holds_alternative<uint64_t>(item.value())) {
    kind = "integer ";
  } else if (std::holds_alternative<double>(item.value())) {
    kind = "number ";
  } else if (std::holds_alternative<bool>(item.value())) {
    kind = "bool ";
  }
  const Item shown[] = {item};
  appendPrintf(kind, item.text() != nullptr ? "%q" : "%v", shown);
  return kind;
}

// What went wrong with one option; set by the reader of that option.
using Problem = std::optional<std::string>;

Problem expected(std::string_view what, const Item& item) {
  return "expected " + std::string(what) + ", got " + describe(item);
}

// One of a few words, matched without regard to case.
template <class Value, std::size_t N>
Problem readChoice(const Item& item, const std::array<std::pair<std::string_view, Value>, N>& choices,
                   Value& into) {
  if (const std::string* text = item.text()) {
    for (const auto& [word, value] : choices) {
      if (equalsIgnoringCase(*text, word)) {
        into = value;
        return std::nullopt;
      }
    }
  }
  std::string words;
  for (const auto& [word, value] : choices) {
    words += words.empty() ? "\"" : ", \"";
    words += word;
    words += '"';
  }
  return expected("one of " + words, item);
}

Problem readLayout(const Item& item, Layout& into) {
  static constexpr std::array<std::pair<std::string_view, Layout>, 2> layouts{
      {{"text", Layout::Text}, {"json", Layout::Json}}};
  return readChoice(item, layouts, into);
}

// An integer in [low, high].
template <class Integer>
Problem readCount(const Item& item, uint64_t low, uint64_t high, Integer& into) {
  std::optional<uint64_t> value;
  if (const auto* u = std::get_if<uint64_t>(&item.value())) value = *u;
  if (const auto* i = std::get_if<int64_t>(&item.value()); i != nullptr && *i >= 0) {
    value = static_cast<uint64_t>(*i);
  }
  if (!value || *value < low || *value > high) {
    std::string range = "an integer from " + std::to_string(low);
    range += high == UINT64_MAX ? " up" : " to " + std::to_string(high);
    return expected(range, item);
  }
  into = static_cast<Integer>(*value);
  return std::nullopt;
}

template <class Options>
struct KnownOption {
  std::string_view key;
  Problem (*read)(const Item&, Options&);
};

// Reads every option of the table through the readers of its type. A reader
// takes only a usable value, so an unusable one leaves its fallback.
template <class Options, std::size_t N>
ReadOptions<Options> readWith(const OptionTable& table,
                              const std::array<KnownOption<Options>, N>& known) {
  ReadOptions<Options> result;
  for (const auto& [key, value] : table) {
    const auto* option = std::ranges::find(known, key, &KnownOption<Options>::key);
    if (option == known.end()) {
      std::string keys;
      for (const auto& k : known) {
        keys += keys.empty() ? "" : ", ";
        keys += k.key;
      }
      result.problems.push_back({key, "unknown option; the options are " + keys});
      continue;
    }
    if (Problem problem = option->read(value, result.options)) {
      result.problems.push_back({key, std::move(*problem)});
    }
  }
  return result;
}

constexpr std::array<KnownOption<ConsoleOptions>, 2> consoleOptions{{
    {"color",
     [](const Item& item, ConsoleOptions& options) {
       static constexpr std::array<std::pair<std::string_view, Colour>, 3> modes{
           {{"always", Colour::Always}, {"auto", Colour::Auto}, {"never", Colour::Never}}};
       return readChoice(item, modes, options.colour);
     }},
    {"layout", [](const Item& item, ConsoleOptions& options) {
       return readLayout(item, options.layout);
     }},
}};

constexpr std::array<KnownOption<FileOptions>, 6> fileOptions{{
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
    {"max_size",
     [](const Item& item, FileOptions& options) {
       return readCount(item, 1, UINT64_MAX, options.maxSize);
     }},
    {"max_files",
     [](const Item& item, FileOptions& options) {
       return readCount(item, 1, FileOptions::maxRotatedFiles, options.maxFiles);
     }},
    {"queue",
     [](const Item& item, FileOptions& options) {
       return readCount(item, 1, FileOptions::maxQueue, options.queue);
     }},
    {"flush_on",
     [](const Item& item, FileOptions& options) -> Problem {
       const std::string* text = item.text();
       const std::optional<int64_t> level = text != nullptr ? findLevel(*text) : std::nullopt;
       if (!level) return expected("a level name (" + levelKeys() + ")", item);
       options.flushOn = *level == NoLog ? std::nullopt : level;
       return std::nullopt;
     }},
}};

}  // namespace

ReadOptions<ConsoleOptions> readConsoleOptions(const OptionTable& table) {
  return readWith(table, consoleOptions);
}

ReadOptions<FileOptions> readFileOptions(const OptionTable& table) {
  auto result = readWith(table, fileOptions);
  if (table.contains("max_files") && result.options.maxSize == 0) {
    result.problems.push_back({"max_files", "has no effect without max_size"});
  }
  return result;
}

std::vector<OptionProblem> builtInOptionProblems(const LogAppenderConfig& config) {
  if (config.Type == "console") return readConsoleOptions(config.Options).problems;
  if (config.Type == "file") return readFileOptions(config.Options).problems;
  return {};
}

}  // namespace scrivane::detail
