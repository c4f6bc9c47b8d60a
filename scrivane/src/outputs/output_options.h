// What the options of every built-in output share: the table they are read
// from, the problems a configuration file is told, the queue bounds, and
// the readers of the kinds of value each output's options are made of. A
// record built in code gets each option's fallback when the option is
// missing or unusable; a configuration file wants every problem named, so
// a reader returns both.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/layout.h"
#include "levels.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

using OptionTable = decltype(LogAppenderConfig::Options);

struct OptionProblem {
  std::string key;      // the option's key
  std::string message;  // what is wrong with it
};

template <class Options>
struct ReadOptions {
  Options options;
  std::vector<OptionProblem> problems;  // empty when every option was usable
};

// What the lines waiting in an appender's queue may hold, unless "queue_bytes"
// says otherwise.
inline constexpr std::size_t defaultQueueBytes = std::size_t{4} << 20;
// The most events a queue may hold.
inline constexpr std::size_t maxQueue = std::size_t{1} << 20;

// What went wrong with one option; set by the reader of that option.
using Problem = std::optional<std::string>;

// "expected WHAT, got KIND VALUE": `text "x"`, `integer -3`.
Problem expected(std::string_view what, const Item& item);

// A text matched without regard to case against a word in lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase);

// One of a few words, matched without regard to case.
template <class Value, std::size_t N>
Problem readChoice(const Item& item,
                   const std::array<std::pair<std::string_view, Value>, N>& choices, Value& into) {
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

Problem readLayout(const Item& item, Layout& into);
// "seconds", "milliseconds", "microseconds", "rfc3339".
Problem readTime(const Item& item, TimeForm& into);
// true or false.
Problem readFlag(const Item& item, bool& into);
// "location" and "repeats", which every output reads into fields of those
// names.
template <class Options>
Problem readLocation(const Item& item, Options& options) {
  return readFlag(item, options.location);
}
template <class Options>
Problem readRepeats(const Item& item, Options& options) {
  return readFlag(item, options.repeats);
}

// An integer in [low, high].
Problem readCount(const Item& item, uint64_t low, uint64_t high, uint64_t& into);
template <class Integer>
Problem readCount(const Item& item, uint64_t low, uint64_t high, Integer& into) {
  uint64_t value = 0;
  Problem problem = readCount(item, low, high, value);
  if (!problem) into = static_cast<Integer>(value);
  return problem;
}

// A text that names something: not empty.
Problem readName(const Item& item, std::string_view what, std::string& into);

// "queue", "queue_bytes" and "flush_on", which every queued output reads
// into fields of those names.
template <class Options>
Problem readQueue(const Item& item, Options& options) {
  return readCount(item, 1, maxQueue, options.queue);
}
template <class Options>
Problem readQueueBytes(const Item& item, Options& options) {
  return readCount(item, 1, SIZE_MAX, options.queueBytes);
}
Problem readFlushOn(const Item& item, std::optional<Level>& into);
template <class Options>
Problem readFlushOn(const Item& item, Options& options) {
  return readFlushOn(item, options.flushOn);
}

template <class Options>
struct KnownOption {
  std::string_view key;
  Problem (*read)(const Item&, Options&);
};

// The problem of an option that no reader knows: "unknown option; the
// options are a, b, c".
std::string unknownOption(std::span<const std::string_view> keys);

// Reads every option of the table through the readers of its type. A reader
// takes only a usable value, so an unusable one leaves its fallback.
template <class Options, std::size_t N>
ReadOptions<Options> readWith(const OptionTable& table,
                              const std::array<KnownOption<Options>, N>& known) {
  ReadOptions<Options> result;
  for (const auto& [key, value] : table) {
    const auto* option = std::ranges::find(known, key, &KnownOption<Options>::key);
    if (option == known.end()) {
      std::array<std::string_view, N> keys;
      std::ranges::transform(known, keys.begin(), &KnownOption<Options>::key);
      result.problems.push_back({key, unknownOption(keys)});
      continue;
    }
    if (Problem problem = option->read(value, result.options)) {
      result.problems.push_back({key, std::move(*problem)});
    }
  }
  return result;
}

}  // namespace scrivane::detail
