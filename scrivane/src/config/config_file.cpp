// Configuration documents in JSON: the text read into configuration records,
// and a file read, checked and applied. The only unit that sees the JSON
// library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "levels.h"
#include "outputs/builtin_outputs.h"
#include "record/record_layout.h"
#include "registry.h"
#include "scrivane/scrivane.h"
#include "syscommon/file_descriptor.h"
#include "syscommon/path_trust.h"

namespace scrivane {
namespace {

using Json = nlohmann::json;

// Larger than any configuration; a bound on what a mistaken path reads, and
// on the text of a document, so that what reading one costs is bounded too.
constexpr std::size_t maxConfigFileSize = std::size_t{1} << 20;
// The one error of the JSON library's parser that is not a syntax error: a
// number beyond the range of a double.
constexpr int numberOutOfRange = 406;
// Values shown in a message are cut here, so a message stays one line.
constexpr std::size_t maxShownText = 60;

std::string whatOf(const std::string& file, std::size_t line, std::size_t column,
                   const std::string& keyPath, const std::string& problem) {
  std::string what;
  const auto add = [&what](const std::string& part) {
    if (part.empty()) return;
    if (!what.empty()) what += ": ";
    what += part;
  };
  add(file);
  if (line != 0) add("line " + std::to_string(line) + ", column " + std::to_string(column));
  add(keyPath);
  add(problem);
  return what;
}

[[noreturn]] void fail(const std::string& keyPath, const std::string& problem) {
  throw ConfigError("", 0, 0, keyPath, problem);
}

// A text as JSON writes it, cut short when long.
std::string shown(std::string_view text) {
  std::size_t cut = text.size();
  if (cut > maxShownText) {
    cut = maxShownText;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out =
      Json(std::string(text.substr(0, cut))).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (cut < text.size()) out.insert(out.size() - 1, "...");
  return out;
}

// Key paths: "appenders.file.options.queue", "categories.default.appenders[1]";
// a name that is not a plain word is quoted: appenders."my app".type.
std::string keyName(std::string_view key) {
  const bool plain = !key.empty() && std::ranges::all_of(key, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
  return plain ? std::string(key) : shown(key);
}

std::string member(const std::string& path, std::string_view key) {
  std::string name = keyName(key);
  return path.empty() ? name : path + "." + name;
}

// A key path as a message shows it: a deep one keeps its start and its end,
// so the message stays one short line.
std::string shortened(const std::string& path) {
  constexpr std::size_t kept = maxShownText;
  if (path.size() <= 2 * kept + 3) return path;
  const auto boundary = [&path](std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const std::size_t head = boundary(kept);
  const std::size_t tail = boundary(path.size() - kept);
  return path.substr(0, head) + "..." + path.substr(tail);
}

// A NUL in a text that names a file, a level or an appender would cut the
// name short where the system reads it.
const std::string& withoutNul(const std::string& path, const std::string& text) {
  if (text.find('\0') != std::string::npos) fail(path, "contains a NUL character");
  return text;
}

// "a, b, c", each item as `show` gives it.
template <class Range, class Show>
std::string listOf(const Range& items, Show show) {
  std::string list;
  for (const auto& item : items) {
    if (!list.empty()) list += ", ";
    list += show(item);
  }
  return list;
}

std::string element(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

std::string kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "text " + shown(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return value.get<bool>() ? "bool true" : "bool false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer " + value.dump();
    case Json::value_t::number_float: return "number " + value.dump();
    case Json::value_t::null: return "null";
    default: return "a value";
  }
}

[[noreturn]] void wrongKind(const std::string& path, std::string_view expected, const Json& value) {
  fail(path, "expected " + std::string(expected) + ", got " + kindOf(value));
}

// The keys of an object that the reader knows; any other key is a typo.
void checkKeys(const std::string& path, const Json& object,
               std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(known, key) != known.end()) continue;
    fail(member(path, key), "unknown key; the keys here are " +
                                listOf(known, [](std::string_view k) { return std::string(k); }));
  }
}

const Json* find(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() ? &*found : nullptr;
}

const Json& objectAt(const std::string& path, const Json& value) {
  if (!value.is_object()) wrongKind(path, "an object", value);
  return value;
}

const std::string& textAt(const std::string& path, const Json& value, std::string_view what) {
  if (!value.is_string()) wrongKind(path, what, value);
  return value.get_ref<const std::string&>();
}

// An option keeps its JSON kind; integers are signed where they fit.
Item optionValue(const std::string& path, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      return u;
    }
    case Json::value_t::number_float: return value.get<double>();
    default: wrongKind(path, "text, a number or a bool", value);
  }
}

LogAppenderConfig readAppender(const std::string& path, const Json& value) {
  const Json& record = objectAt(path, value);
  checkKeys(path, record, {"type", "options"});
  LogAppenderConfig config;
  const Json* type = find(record, "type");
  if (type == nullptr) fail(member(path, "type"), "missing; every appender names its type");
  config.Type =
      withoutNul(member(path, "type"), textAt(member(path, "type"), *type, "a type name as text"));
  if (config.Type.empty()) fail(member(path, "type"), "expected a type name, got an empty text");
  const std::string optionsPath = member(path, "options");
  if (const Json* options = find(record, "options")) {
    for (const auto& [key, option] : objectAt(optionsPath, *options).items()) {
      config.Options.emplace(key, optionValue(member(optionsPath, key), option));
    }
  }
  const auto problems = detail::builtInOptionProblems(config);
  if (!problems.empty()) fail(member(optionsPath, problems.front().key), problems.front().message);
  return config;
}

LogConfig readCategory(const std::string& path, const Json& value,
                       const decltype(LoggersConfig::Appenders)& appenders) {
  const Json& record = objectAt(path, value);
  checkKeys(path, record, {"level", "appenders", "rate", "record"});
  LogConfig config;
  // Required: a category without a level would log nothing, silently.
  const Json* level = find(record, "level");
  const std::string levelPath = member(path, "level");
  if (level == nullptr) fail(levelPath, "missing; the levels are " + detail::levelKeys());
  config.Level = textAt(levelPath, *level, "a level name as text (" + detail::levelKeys() + ")");
  if (!detail::findLevel(config.Level)) {
    fail(levelPath,
         "unknown level " + shown(config.Level) + "; the levels are " + detail::levelKeys());
  }
  if (const Json* names = find(record, "appenders")) {
    const std::string namesPath = member(path, "appenders");
    if (!names->is_array()) wrongKind(namesPath, "an array of appender names", *names);
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name =
          withoutNul(element(namesPath, i),
                     textAt(element(namesPath, i), (*names)[i], "an appender name as text"));
      if (!appenders.contains(name)) {
        const std::string defined =
            listOf(appenders, [](const auto& appender) { return shown(appender.first); });
        fail(element(namesPath, i),
             "no appender " + shown(name) + " in this document; " +
                 (defined.empty() ? "it defines none" : "its appenders are " + defined));
      }
      config.Appenders.push_back(name);
    }
  }
  if (const Json* rate = find(record, "rate")) {
    const std::string ratePath = member(path, "rate");
    // JSON's positive integers are the unsigned ones.
    if (!rate->is_number_unsigned() || rate->get<uint64_t>() == 0) {
      wrongKind(ratePath, "lines per second, an integer from 1 up", *rate);
    }
    config.Rate = rate->get<uint64_t>();
  }
  if (const Json* kept = find(record, "record")) {
    const std::string keptPath = member(path, "record");
    if (!kept->is_number_unsigned() || kept->get<uint64_t>() == 0 ||
        kept->get<uint64_t>() > detail::record::maxRecordedCalls) {
      wrongKind(keptPath,
                "the calls kept, an integer from 1 to " +
                    std::to_string(detail::record::maxRecordedCalls),
                *kept);
    }
    config.Record = static_cast<uint32_t>(kept->get<uint64_t>());
  }
  return config;
}

LoggersConfig readDocument(const Json& document) {
  if (!document.is_object()) wrongKind("", "an object at the top level", document);
  checkKeys("", document, {"appenders", "categories"});
  LoggersConfig config;
  if (const Json* appenders = find(document, "appenders")) {
    for (const auto& [name, value] : objectAt("appenders", *appenders).items()) {
      const std::string path = member("appenders", name);
      config.Appenders.emplace(withoutNul(path, name), readAppender(path, value));
    }
  }
  if (const Json* categories = find(document, "categories")) {
    for (const auto& [name, value] : objectAt("categories", *categories).items()) {
      config.Categories.emplace(name,
                                readCategory(member("categories", name), value, config.Appenders));
    }
  }
  return config;
}

struct Position {
  std::size_t line;
  std::size_t column;
};

// The line and column (in characters, counting UTF-8 sequences as one) of
// a byte offset.
Position positionOf(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t lineStart =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const auto characters = std::ranges::count_if(before.substr(lineStart), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return {static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1,
          static_cast<std::size_t>(characters) + 1};
}

// The library's message without its own prefix and position, and without
// the token it last read, which may be long or not UTF-8.
std::string syntaxProblem(const Json::exception& error) {
  if (error.id == numberOutOfRange) return "number out of range";
  std::string message = error.what();
  if (const auto at = message.find("parse error"); at != std::string::npos) {
    if (const auto colon = message.find(": ", at); colon != std::string::npos) {
      message.erase(0, colon + 2);
    }
  }
  constexpr std::string_view lastRead = "; last read: '";
  if (const auto from = message.find(lastRead); from != std::string::npos) {
    const auto to = message.rfind("'; expected ");
    message.erase(from, to != std::string::npos && to > from ? to + 1 - from : std::string::npos);
  }
  return message;
}

// The document read from the parser's events in one pass: the library's
// syntax errors turned into ours, at their line and column; a key repeated
// in its object refused (the library would keep the last one silently);
// and the values built no deeper than `readDocument` looks, so that
// however deep a text nests, what it costs stays a small multiple of its
// size. A container at the deepest level kept is kept empty: the reader
// shows only its kind.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  Json& document() { return document_; }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return value(v); }
  bool string(Json::string_t& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& /*value*/) { return value(nullptr); }
  bool start_object(std::size_t /*size*/) { return open(Json::object(), false); }
  bool start_array(std::size_t /*size*/) { return open(Json::array(), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    keys_.push_back(std::move(key));
    if (repeated()) fail(path(), "repeated key");
    return true;
  }

  // `position` counts the bytes read, the offending one included; a number
  // out of range is shown where it starts.
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const Json::exception& error) {
    const std::size_t back = error.id == numberOutOfRange ? lastToken.size() : 1;
    const Position at = positionOf(text_, position < back ? 0 : position - back);
    throw ConfigError("", at.line, at.column, "", syntaxProblem(error));
  }

 private:
  // The document's own values lie this deep at most: an option's value,
  // and an appender's name in a category's list.
  static constexpr std::size_t deepestKept = 4;
  // An object with more keys than this looks a new key up in a hash set.
  static constexpr std::size_t fewKeys = 16;

  // Each open container: of an array, `count` is the elements read so far;
  // of an object, where its keys start in `keys_`, the latest last.
  struct Container {
    std::size_t count = 0;
    bool array = false;
  };
  struct ManyKeys {
    std::size_t depth;  // of the object
    std::unordered_set<std::string_view> keys;
  };

  // Where the next value goes: its place in the innermost kept container,
  // or none inside one kept empty.
  Json* place() {
    const std::size_t depth = open_.size();
    if (depth > deepestKept) return nullptr;
    if (depth == 0) return &document_;
    Json& parent = *kept_.back();
    if (parent.is_array()) return &parent.emplace_back();
    return &parent[keys_.back()];
  }

  template <class Value>
  bool value(Value&& v) {
    if (Json* at = place()) *at = std::forward<Value>(v);
    return valueDone();
  }

  bool open(Json empty, bool array) {
    Json* at = place();
    if (at != nullptr) *at = std::move(empty);
    if (at != nullptr && open_.size() < deepestKept) kept_.push_back(at);
    open_.push_back({array ? 0 : keys_.size(), array});
    return true;
  }

  bool close() {
    const Container closed = open_.back();
    open_.pop_back();
    if (!closed.array) {
      if (!many_.empty() && many_.back().depth == open_.size()) many_.pop_back();
      keys_.resize(closed.count);
    }
    if (open_.size() < deepestKept) kept_.pop_back();
    return valueDone();
  }

  bool valueDone() {
    if (!open_.empty() && open_.back().array) ++open_.back().count;
    return true;
  }

  // Whether the latest key of the innermost object is one it had already.
  // The keys are views of `keys_`, whose elements a deque never moves.
  bool repeated() {
    const std::size_t first = open_.back().count;
    const std::string_view latest = keys_.back();
    const std::size_t depth = open_.size() - 1;
    if (!many_.empty() && many_.back().depth == depth) {
      return !many_.back().keys.insert(latest).second;
    }
    const auto from = keys_.begin() + static_cast<std::ptrdiff_t>(first);
    if (std::find(from, keys_.end() - 1, latest) != keys_.end() - 1) return true;
    if (keys_.size() - first > fewKeys) {
      ManyKeys& all = many_.emplace_back(ManyKeys{depth, {}});
      for (std::size_t i = first; i < keys_.size(); ++i) all.keys.insert(keys_[i]);
    }
    return false;
  }

  // Built in one string: copying it at each level would cost the square of
  // a deep document's depth. An object's latest key lies just before the
  // first of the next object's.
  std::string path() const {
    std::vector<std::size_t> latestKey(open_.size(), 0);
    std::size_t end = keys_.size();
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].array) continue;
      latestKey[i] = end;
      end = open_[i].count;
    }
    std::string path;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].array) {
        path += '[';
        path += std::to_string(open_[i].count);
        path += ']';
      } else {
        if (!path.empty()) path += '.';
        path += keyName(latestKey[i] > open_[i].count ? keys_[latestKey[i] - 1] : "");
      }
    }
    return shortened(path);
  }

  std::string_view text_;
  Json document_;
  std::deque<Container> open_;
  std::deque<std::string> keys_;
  std::vector<ManyKeys> many_;
  std::vector<Json*> kept_;  // the open containers that hold their values
};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A configuration is believed only when no other account could have placed
// or changed it, under the rules a root service's executable is held to:
// the file and every directory on its way are root's or this user's and
// writable by no one else (a sticky directory may be, which does not make
// another account's file in it acceptable), and a link on the way is
// followed only when root or this user owns it.
constexpr syscommon::WalkRules configWalk{.followOwnLinks = true, .trustedDirectories = true};
constexpr syscommon::FileRule configRule{.owner = syscommon::Owner::ThisUserOrRoot,
                                         .noOtherWriters = true};

// The path from "/": a relative one is taken from the working directory,
// whose own directories are checked too.
std::string absolutePathOf(const std::filesystem::path& path) {
  if (path.is_absolute()) return path.string();
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  if (error) {
    errno = error.value();
    return {};
  }
  return (here / path).string();
}

// The whole content of a trusted regular file, read without blocking on a
// FIFO or device given by mistake.
std::string readConfigFile(const std::filesystem::path& path) {
  const auto failWith = [&path](const std::string& problem) {
    throw ConfigError(path.string(), 0, 0, "", problem);
  };
  const auto systemProblem = [](std::string_view what, int error) {
    return std::string(what) + ": " + std::generic_category().message(error);
  };
  const std::string absolute = absolutePathOf(path);
  if (absolute.empty()) failWith(systemProblem("cannot open", errno));
  syscommon::FileDescriptor fd;
  // A link planted between the walk's look and the open: walk again.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    const syscommon::Walked walked = syscommon::walkPath(AT_FDCWD, absolute, configWalk);
    if (!walked.refusal.empty()) failWith(walked.refusal);
    if (walked.error != 0) failWith(systemProblem("cannot open", walked.error));
    if (walked.name.empty()) failWith("it is a directory, not a regular file");
    fd = syscommon::FileDescriptor(
        syscommon::openAt(walked.directory.get(), walked.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd && errno != ELOOP) failWith(systemProblem("cannot open", errno));
  }
  if (!fd) failWith("it kept changing while it was opened");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) failWith(systemProblem("cannot read", errno));
  if (auto problem = syscommon::ruleProblem("it", st, configRule); !problem.empty()) {
    failWith(problem);
  }
  const std::string tooLarge = "larger than " + std::to_string(maxConfigFileSize) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > maxConfigFileSize) failWith(tooLarge);
  // Bounded again while reading: the file may grow after fstat.
  auto text = syscommon::readAtMost(fd.get(), maxConfigFileSize + 1);
  if (!text) failWith(systemProblem("cannot read", errno));
  if (text->size() > maxConfigFileSize) failWith(tooLarge);
  return std::move(*text);
}

// A type without a factory would silently become the console; in a file
// that is nearly always a misspelt type or a factory not yet registered.
void checkTypesAreRegistered(const LoggersConfig& config) {
  const std::vector<std::string> types = detail::Registry::instance().appenderTypes();
  for (const auto& [name, appender] : config.Appenders) {
    if (std::ranges::find(types, appender.Type) != types.end()) continue;
    fail(member(member("appenders", name), "type"), "no appender type " + shown(appender.Type) +
                                                        " is registered; the types are " +
                                                        listOf(types, shown));
  }
}

}  // namespace

ConfigError::ConfigError(std::string file, std::size_t line, std::size_t column,
                         std::string keyPath, std::string problem)
    : std::runtime_error(whatOf(file, line, column, keyPath, problem)),
      File(std::move(file)),
      Line(line),
      Column(column),
      KeyPath(std::move(keyPath)),
      Problem(std::move(problem)) {}

LoggersConfig ParseConfig(std::string_view text) {
  if (blank(text)) fail("", "the document is empty; expected an object");
  if (text.size() > maxConfigFileSize) {
    fail("", "the document is larger than " + std::to_string(maxConfigFileSize) + " bytes");
  }
  DocumentReader reader(text);
  Json::sax_parse(text.begin(), text.end(), &reader);
  // The JSON library ends its input at a NUL byte; once a document parsed,
  // one can only follow it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const Position at = positionOf(text, nul);
    throw ConfigError("", at.line, at.column, "",
                      "unexpected NUL character; expected end of input");
  }
  return readDocument(reader.document());
}

void ConfigureFromFile(const std::filesystem::path& path) {
  LoggersConfig config;
  try {
    config = ParseConfig(readConfigFile(path));
    checkTypesAreRegistered(config);
  } catch (const ConfigError& error) {
    if (!error.File.empty()) throw;
    throw ConfigError(path.string(), error.Line, error.Column, error.KeyPath, error.Problem);
  }
  Configure(config);
}

}  // namespace scrivane
