// Reading the options of the built-in appender types, each with its own
// problem message.
#include "outputs/output_options.h"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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
Problem readQueue(const Item& item, Options& options) {
  return readCount(item, 1, FileOptions::maxQueue, options.queue);
}

template <class Options>
Problem readQueueBytes(const Item& item, Options& options) {
  return readCount(item, 1, SIZE_MAX, options.queueBytes);
}

template <class Options>
Problem readFlushOn(const Item& item, Options& options) {
  const std::string* text = item.text();
  const std::optional<int64_t> level = text != nullptr ? findLevel(*text) : std::nullopt;
  if (!level) return expected("a level name (" + levelKeys() + ")", item);
  options.flushOn = *level == NoLog ? std::nullopt : level;
  return std::nullopt;
}

constexpr std::string_view addressForms =
    R"("unix:PATH", "udp:HOST:PORT", "tcp:HOST:PORT" or "relp:HOST:PORT")";

// "HOST:PORT", the host in brackets when it holds colons itself.
std::optional<std::string> splitHostPort(std::string_view text, SyslogAddress& into) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "a \"[\" without its \"]\"";
    host = text.substr(1, close - 1);
    if (text.substr(close + 1).substr(0, 1) != ":") return "no \":PORT\" after the host";
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return "no \":PORT\" after the host";
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return "an IPv6 host goes in brackets";
    port = text.substr(colon + 1);
  }
  if (host.empty()) return "no host";
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return "the port is not a number from 1 to 65535";
  }
  into.host = host;
  into.port = std::to_string(number);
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

constexpr std::array<KnownOption<FileOptions>, 7> fileOptions{{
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
    {"queue", readQueue<FileOptions>},
    {"queue_bytes", readQueueBytes<FileOptions>},
    {"flush_on", readFlushOn<FileOptions>},
}};

// A text that names something: not empty.
Problem readName(const Item& item, std::string_view what, std::string& into) {
  const std::string* text = item.text();
  if (text == nullptr) return expected(std::string(what) + " as text", item);
  if (text->empty()) return "expected " + std::string(what) + ", got an empty text";
  into = *text;
  return std::nullopt;
}

constexpr std::array<KnownOption<JournalOptions>, 5> journalOptions{{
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
}};

constexpr std::array<KnownOption<SyslogOptions>, 7> syslogOptions{{
    {"address",
     [](const Item& item, SyslogOptions& options) -> Problem {
       const std::string* text = item.text();
       if (text == nullptr) return expected(addressForms, item);
       ParsedAddress parsed = parseSyslogAddress(*text);
       if (parsed.problem) return std::move(parsed.problem);
       options.address = std::move(parsed.address);
       return std::nullopt;
     }},
    {"format",
     [](const Item& item, SyslogOptions& options) {
       static constexpr std::array<std::pair<std::string_view, SyslogFormat>, 2> formats{
           {{"rfc5424", SyslogFormat::Rfc5424}, {"rfc3164", SyslogFormat::Rfc3164}}};
       return readChoice(item, formats, options.format);
     }},
    {"facility",
     [](const Item& item, SyslogOptions& options) {
       static constexpr std::array<std::pair<std::string_view, int>, 10> facilities{{
           {"user", 1}, {"daemon", 3}, {"local0", 16}, {"local1", 17}, {"local2", 18},
           {"local3", 19}, {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
       }};
       return readChoice(item, facilities, options.facility);
     }},
    {"identifier",
     [](const Item& item, SyslogOptions& options) {
       return readName(item, "an identifier", options.identifier);
     }},
    {"queue", readQueue<SyslogOptions>},
    {"queue_bytes", readQueueBytes<SyslogOptions>},
    {"flush_on", readFlushOn<SyslogOptions>},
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

ReadOptions<JournalOptions> readJournalOptions(const OptionTable& table) {
  return readWith(table, journalOptions);
}

ReadOptions<SyslogOptions> readSyslogOptions(const OptionTable& table) {
  return readWith(table, syslogOptions);
}

ParsedAddress parseSyslogAddress(std::string_view text) {
  ParsedAddress parsed;
  const auto fail = [&](std::string_view why) {
    std::string shown;
    const Item item{std::string(text)};
    const Item items[] = {item};
    appendPrintf(shown, "%q", items);
    parsed.problem = "expected " + std::string(addressForms) + ", got text " + shown + ": " +
                     std::string(why);
    return parsed;
  };
  using Transport = SyslogAddress::Transport;
  const std::size_t colon = text.find(':');
  const std::string_view scheme = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (scheme == "unix" && colon != std::string_view::npos) {
    if (rest.empty()) return fail("no path");
    // The longest path a socket address holds, with its terminating zero.
    if (rest.size() >= sizeof(sockaddr_un::sun_path)) return fail("the path is too long for a socket");
    if (rest.find('\0') != std::string_view::npos) return fail("the path holds a zero byte");
    parsed.address.transport = Transport::Unix;
    parsed.address.path = rest;
    return parsed;
  }
  static constexpr std::array<std::pair<std::string_view, Transport>, 3> networks{
      {{"udp", Transport::Udp}, {"tcp", Transport::Tcp}, {"relp", Transport::Relp}}};
  const auto* network = std::ranges::find(networks, scheme, &std::pair<std::string_view, Transport>::first);
  if (network != networks.end() && colon != std::string_view::npos) {
    parsed.address.transport = network->second;
    parsed.address.path.clear();
    if (auto why = splitHostPort(rest, parsed.address)) return fail(*why);
    return parsed;
  }
  return fail("unknown transport; it is unix, udp, tcp or relp");
}

std::vector<OptionProblem> builtInOptionProblems(const LogAppenderConfig& config) {
  if (config.Type == "console") return readConsoleOptions(config.Options).problems;
  if (config.Type == "file") return readFileOptions(config.Options).problems;
  if (config.Type == "journal") return readJournalOptions(config.Options).problems;
  if (config.Type == "syslog") return readSyslogOptions(config.Options).problems;
  return {};
}

}  // namespace scrivane::detail
