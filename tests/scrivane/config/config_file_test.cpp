// Configuration documents: what a document gives, the one message each
// mistake gets, and a file that is read, refused or applied whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <variant>

#include "scrivane/scrivane.h"
#include "support/capture.h"
#include "support/config_problem.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivane::ConfigError;
using scrivane::ParseConfig;

using testing_support::problemOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Compares kind as well as value: get_if gives null when the option holds another alternative, so
// an int64_t 5 does not pass as a uint64_t or a double. A missing key gives false, where at()
// would throw and end the test.
template <class T>
bool holds(const scrivane::LogAppenderConfig& config, const std::string& key, T value) {
  const auto found = config.Options.find(key);
  if (found == config.Options.end()) return false;
  const T* held = std::get_if<T>(&found->second.value());
  return held != nullptr && *held == value;
}

// The document uses each key at least once and leaves some out elsewhere, so that both the values
// read and the defaults of absent keys can be checked.
TEST(ParseConfig, ReadsEveryRecordAndKey) {
  const auto config = ParseConfig(R"({
    "appenders": {
      "out":  {"type": "console", "options": {"color": "auto", "layout": "text"}},
      "file": {"type": "file", "options": {"file": "logs/app.log", "layout": "json",
               "max_size": 10485760, "max_files": 5, "queue": 8192, "flush_on": "error"}},
      "bare": {"type": "console"}
    },
    "categories": {
      "default": {"level": "info", "appenders": ["out", "file"]},
      "daemon":  {"level": "DEBUG", "appenders": ["file", "file"], "rate": 100, "record": 64},
      "quiet":   {"level": "off", "appenders": []},
      "console": {"level": "trace"}
    }
  })");
  ASSERT_EQ(config.Appenders.size(), 3U);
  const auto& file = config.Appenders.at("file");
  EXPECT_EQ(file.Type, "file");
  // The count shows that nothing was dropped or added among the six options; the lines below then
  // look at some of them by value and kind.
  EXPECT_EQ(file.Options.size(), 6U);
  EXPECT_TRUE(holds<std::string>(file, "file", "logs/app.log"));
  EXPECT_TRUE(holds<int64_t>(file, "max_size", 10485760));
  EXPECT_TRUE(holds<int64_t>(file, "queue", 8192));
  EXPECT_TRUE(holds<std::string>(file, "flush_on", "error"));
  EXPECT_EQ(config.Appenders.at("out").Options.size(), 2U);
  EXPECT_TRUE(config.Appenders.at("bare").Options.empty());

  ASSERT_EQ(config.Categories.size(), 4U);
  EXPECT_EQ(config.Categories.at("default").Level, "info");
  EXPECT_EQ(config.Categories.at("default").Appenders, (std::vector<std::string>{"out", "file"}));
  EXPECT_EQ(config.Categories.at("daemon").Level, "DEBUG");  // kept as written; matched in any case
  // A name listed twice is kept twice; parsing does not merge repeats.
  EXPECT_EQ(config.Categories.at("daemon").Appenders, (std::vector<std::string>{"file", "file"}));
  EXPECT_EQ(config.Categories.at("daemon").Rate, 100U);
  // 0 is what a category without the key gets. It cannot be confused with a written value, because
  // a document that gives a rate or a record of 0 is refused, as the table of mistakes shows.
  EXPECT_EQ(config.Categories.at("default").Rate, 0U);
  EXPECT_EQ(config.Categories.at("daemon").Record, 64U);
  EXPECT_EQ(config.Categories.at("default").Record, 0U);
  // An empty list and a list left out give the same result: "quiet" writes [] and "console" has no
  // such key.
  EXPECT_TRUE(config.Categories.at("quiet").Appenders.empty());
  EXPECT_TRUE(config.Categories.at("console").Appenders.empty());

  // Both sections are optional, and blanks around the document are allowed. Only a text with
  // nothing but blanks counts as empty and is refused.
  const auto empty = ParseConfig(" {} ");
  EXPECT_TRUE(empty.Appenders.empty());
  EXPECT_TRUE(empty.Categories.empty());
  // A byte order mark, names beyond ASCII.
  const auto marked =
      ParseConfig("\xEF\xBB\xBF{\"categories\": {\"caf\xC3\xA9\": {\"level\": \"warn\"}}}");
  // The name is kept as its UTF-8 bytes, and the mark before the document does not disturb the
  // first key.
  EXPECT_TRUE(marked.Categories.contains("caf\xC3\xA9"));
}

// The type "mine" is not registered here, yet the document parses: ParseConfig checks the options
// of the built-in types and passes others on. Whether a type exists is asked later, by
// ConfigureFromFile.
TEST(ParseConfig, OptionsOfCustomTypesPassThroughWithTheirKind) {
  const auto config = ParseConfig(R"({"appenders": {"mine": {"type": "mine", "options": {
    "text": "a\nb", "negative": -3, "small": 5, "top": 9223372036854775807,
    "huge": 18446744073709551615, "fraction": 1.5, "whole": 2.0, "beyond": 1e300,
    "yes": true, "no": false, "colour": "any"}}}})");
  const auto& mine = config.Appenders.at("mine");
  EXPECT_EQ(mine.Options.size(), 11U);
  EXPECT_TRUE(holds<std::string>(mine, "text", "a\nb"));
  EXPECT_TRUE(holds<int64_t>(mine, "negative", -3));
  // A positive integer is an int64_t as long as it fits, up to 9223372036854775807 in "top". Only
  // beyond that does it become a uint64_t, so a factory that reads options has to expect both
  // kinds.
  EXPECT_TRUE(holds<int64_t>(mine, "small", 5));
  EXPECT_TRUE(holds<int64_t>(mine, "top", INT64_MAX));
  EXPECT_TRUE(holds<uint64_t>(mine, "huge", UINT64_MAX));  // too large for int64_t
  EXPECT_TRUE(holds<double>(mine, "fraction", 1.5));
  // The way a number is written decides its kind: 2.0 stays a double though its value is whole.
  EXPECT_TRUE(holds<double>(mine, "whole", 2.0));
  EXPECT_TRUE(holds<double>(mine, "beyond", 1e300));
  EXPECT_TRUE(holds<bool>(mine, "yes", true));
  EXPECT_TRUE(holds<bool>(mine, "no", false));
  // A key that the built-in console would refuse is this type's own business.
  EXPECT_TRUE(holds<std::string>(mine, "colour", "any"));
}

TEST(ParseConfig, EachMistakeGetsOneMessageWithItsPlace) {
  // Several messages quote this list, so its words and their order must match the parser's text
  // exactly.
  const std::string levels = "off, error, warn, info, debug, trace";
  // Each text has one mistake to report, and the message is compared whole. Where the syntax is
  // wrong the place is a line and a column; otherwise it is the key's path, with quotes round a
  // name such as "my app". In the case with two accented letters the x stands at byte 25 but
  // column 23, because each letter takes two bytes. An unknown level of 100 letters is cut to 60
  // and "...".
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // The document.
      {"", "the document is empty; expected an object"},
      {" \n\t ", "the document is empty; expected an object"},
      {"[]", "expected an object at the top level, got an array"},
      {"\"x\"", "expected an object at the top level, got text \"x\""},
      {"{\"appenders\": {},\n \"categories\": {\n  x}}",
       "line 3, column 3: syntax error while parsing object key - invalid literal; expected string "
       "literal"},
      {"{} x",
       "line 1, column 4: syntax error while parsing value - invalid literal; expected end of "
       "input"},
      {"{\"appenders\": {",
       "line 1, column 16: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"// a comment\n{}", "line 1, column 1: syntax error while parsing value - invalid literal"},
      // Columns count characters, not bytes.
      {"{\"categories\": {\"\xC3\xA9\xC3\xA9\": x}}",
       "line 1, column 23: syntax error while parsing value - invalid literal"},
      {"{\"categories\": {\"\xFF\": {}}}",
       "line 1, column 18: syntax error while parsing object key - invalid string: ill-formed "
       "UTF-8 byte; "
       "expected string literal"},
      {"{\"appenders\": {\"x\": {\"type\": \"mine\", \"options\": {\"n\": 1e999}}}}",
       "line 1, column 55: number out of range"},
      {"{\"appender\": {}}", "appender: unknown key; the keys here are appenders, categories"},
      {"{\"appenders\": {}, \"appenders\": {}}", "appenders: repeated key"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"level\": \"debug\"}}}",
       "categories.a.level: repeated key"},
      {"{\"appenders\": {\"x\": {\"type\": \"mine\", \"options\": {\"l\": [1, {\"k\": 1, \"k\": "
       "2}]}}}}",
       "appenders.x.options.l[1].k: repeated key"},
      // Appenders.
      {"{\"appenders\": []}", "appenders: expected an object, got an array"},
      {"{\"appenders\": {\"out\": \"console\"}}",
       "appenders.out: expected an object, got text \"console\""},
      {"{\"appenders\": {\"out\": {}}}",
       "appenders.out.type: missing; every appender names its type"},
      {"{\"appenders\": {\"out\": {\"type\": 3}}}",
       "appenders.out.type: expected a type name as text, got integer 3"},
      {"{\"appenders\": {\"out\": {\"type\": \"\"}}}",
       "appenders.out.type: expected a type name, got an empty text"},
      {"{\"appenders\": {\"out\": {\"type\": \"console\", \"option\": {}}}}",
       "appenders.out.option: unknown key; the keys here are type, options"},
      {"{\"appenders\": {\"my app\": {\"kind\": \"console\"}}}",
       "appenders.\"my app\".kind: unknown key; the keys here are type, options"},
      {"{\"appenders\": {\"out\": {\"type\": \"console\", \"options\": [1]}}}",
       "appenders.out.options: expected an object, got an array"},
      {"{\"appenders\": {\"x\": {\"type\": \"mine\", \"options\": {\"a\": null}}}}",
       "appenders.x.options.a: expected text, a number or a bool, got null"},
      {"{\"appenders\": {\"x\": {\"type\": \"mine\", \"options\": {\"a\": [\"b\"]}}}}",
       "appenders.x.options.a: expected text, a number or a bool, got an array"},
      {"{\"appenders\": {\"x\": {\"type\": \"mine\", \"options\": {\"a\": {}}}}}",
       "appenders.x.options.a: expected text, a number or a bool, got an object"},
      // Options of the built-in types, in the words of their reader.
      {"{\"appenders\": {\"c\": {\"type\": \"console\", \"options\": {\"colour\": \"auto\"}}}}",
       "appenders.c.options.colour: unknown option; the options are color, layout, time, location, "
       "repeats"},
      {"{\"appenders\": {\"c\": {\"type\": \"console\", \"options\": {\"color\": true}}}}",
       "appenders.c.options.color: expected one of \"always\", \"auto\", \"never\", got bool true"},
      {"{\"appenders\": {\"f\": {\"type\": \"file\", \"options\": {\"queue\": 0}}}}",
       "appenders.f.options.queue: expected an integer from 1 to 1048576, got integer 0"},
      {"{\"appenders\": {\"f\": {\"type\": \"file\", \"options\": {\"queue\": 2.5}}}}",
       "appenders.f.options.queue: expected an integer from 1 to 1048576, got number 2.5"},
      {"{\"appenders\": {\"f\": {\"type\": \"file\", \"options\": {\"file\": 7}}}}",
       "appenders.f.options.file: expected a path as text, got integer 7"},
      {"{\"appenders\": {\"f\": {\"type\": \"file\", \"options\": {\"max_files\": 3}}}}",
       "appenders.f.options.max_files: has no effect without max_size"},
      {"{\"appenders\": {\"f\": {\"type\": \"file\", \"options\": {\"flush_on\": \"never\"}}}}",
       "appenders.f.options.flush_on: expected a level name (" + levels + "), got text \"never\""},
      // Categories.
      {"{\"categories\": {\"a\": []}}", "categories.a: expected an object, got an array"},
      {"{\"categories\": {\"a\": {\"appenders\": []}}}",
       "categories.a.level: missing; the levels are " + levels},
      {"{\"categories\": {\"a\": {\"level\": \"verbose\"}}}",
       "categories.a.level: unknown level \"verbose\"; the levels are " + levels},
      {"{\"categories\": {\"a\": {\"level\": 4}}}",
       "categories.a.level: expected a level name as text (" + levels + "), got integer 4"},
      {"{\"categories\": {\"a\": {\"level\": \"" + std::string(100, 'x') + "\"}}}",
       "categories.a.level: unknown level \"" + std::string(60, 'x') + "...\"; the levels are " +
           levels},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"rate\": 0}}}",
       "categories.a.rate: expected lines per second, an integer from 1 up, got integer 0"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"rate\": -3}}}",
       "categories.a.rate: expected lines per second, an integer from 1 up, got integer -3"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"rate\": 2.5}}}",
       "categories.a.rate: expected lines per second, an integer from 1 up, got number 2.5"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"record\": 0}}}",
       "categories.a.record: expected the calls kept, an integer from 1 to 8192, got integer 0"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"record\": 8193}}}",
       "categories.a.record: expected the calls kept, an integer from 1 to 8192, got integer "
       "8193"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"appender\": []}}}",
       "categories.a.appender: unknown key; the keys here are level, appenders, rate, record"},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"appenders\": \"out\"}}}",
       "categories.a.appenders: expected an array of appender names, got text \"out\""},
      {"{\"appenders\": {\"out\": {\"type\": \"console\"}},"
       " \"categories\": {\"a\": {\"level\": \"info\", \"appenders\": [\"out\", false]}}}",
       "categories.a.appenders[1]: expected an appender name as text, got bool false"},
      // A name the document does not define is refused, typo or not.
      {"{\"appenders\": {\"out\": {\"type\": \"console\"}, \"file\": {\"type\": \"file\"}},"
       " \"categories\": {\"a\": {\"level\": \"info\", \"appenders\": [\"out\", \"flie\"]}}}",
       "categories.a.appenders[1]: no appender \"flie\" in this document; its appenders are "
       "\"file\", \"out\""},
      {"{\"categories\": {\"a\": {\"level\": \"info\", \"appenders\": [\"out\"]}}}",
       "categories.a.appenders[0]: no appender \"out\" in this document; it defines none"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one changed message does not hide the cases after it; the text
    // is printed to tell them apart.
    EXPECT_EQ(problemOf(c.text), c.message) << c.text;
  }
}

// The parts are for callers that want more than what(): a syntax error fills Line and Column and
// leaves KeyPath empty, a wrong value does the reverse.
TEST(ParseConfig, ErrorCarriesItsParts) {
  try {
    // The third line is two blanks, twelve characters of quoted key, a colon, a blank, the 1 and a
    // comma, which puts the brace at column 19. The number 1 is also no valid "categories", but
    // the syntax error is the one reported.
    ParseConfig("{\n\n  \"categories\": 1,}");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // No file is involved when a text is parsed directly, so the name stays empty;
    // ConfigureFromFile fills it in.
    EXPECT_EQ(error.File, "");
    EXPECT_EQ(error.Line, 3U);
    EXPECT_EQ(error.Column, 19U);
    EXPECT_EQ(error.KeyPath, "");
  }
  try {
    ParseConfig(R"({"appenders": {"f": {"type": "file", "options": {"queue": -1}}}})");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // Lines count from 1, so 0 means that the error has no line.
    EXPECT_EQ(error.Line, 0U);
    EXPECT_EQ(error.KeyPath, "appenders.f.options.queue");
    // Problem holds the bare message; the key path is not repeated in it.
    EXPECT_EQ(error.Problem, "expected an integer from 1 to 1048576, got integer -1");
  }
}

TEST(ParseConfig, TheExampleServicesFileIsItsConfigurationInCode) {
  // The values below are spelled out by hand, so a change to the example's file needs the same
  // change here.
  const auto config = ParseConfig(readFile(EXAMPLE_CONFIG));
  ASSERT_EQ(config.Appenders.size(), 2U);
  EXPECT_EQ(config.Appenders.at("console").Type, "console");
  EXPECT_TRUE(config.Appenders.at("console").Options.empty());
  const auto& file = config.Appenders.at("file");
  EXPECT_EQ(file.Type, "file");
  EXPECT_EQ(file.Options.size(), 1U);
  EXPECT_TRUE(holds<std::string>(file, "file", "logs/file_service.log"));
  ASSERT_EQ(config.Categories.size(), 2U);
  EXPECT_EQ(config.Categories.at("default").Level, "debug");
  EXPECT_EQ(config.Categories.at("default").Appenders, (std::vector<std::string>{"file"}));
  // A category's name may contain a blank; it is an ordinary key.
  EXPECT_EQ(config.Categories.at("task output").Level, "info");
  EXPECT_EQ(config.Categories.at("task output").Appenders,
            (std::vector<std::string>{"console", "file"}));
}

TEST(ConfigureFromFile, AppliesAFile) {
  TempDir dir;
  // The directory "logs" is not made here, so the file can be read at the end only if the appender
  // creates the missing parent itself.
  const fs::path log = dir.path() / "logs" / "app.log";
  const fs::path config = dir.path() / "app.json";
  // The path is pasted into the JSON as it is, without escaping, so it must not contain a quote or
  // a backslash.
  writeFile(config, R"({
    "appenders": {"cfgfile.applied": {"type": "file", "options": {"file": ")" +
                        log.string() + R"("}}},
    "categories": {"cfgfile.applied": {"level": "info", "appenders": ["cfgfile.applied"]},
                   "cfgfile.alias": {"level": "Warning", "appenders": ["cfgfile.applied"]}}
  })");
  scrivane::ConfigureFromFile(config);
  auto& logger = scrivane::GetLogger("cfgfile.applied");
  EXPECT_EQ(logger.level, scrivane::Info);
  // "Warning" is taken as another spelling of the warn level.
  EXPECT_EQ(scrivane::GetLogger("cfgfile.alias").level, scrivane::Warn);
  // ASSERT, because appenders[0] is used below and indexing an empty vector is undefined.
  ASSERT_EQ(logger.appenders.size(), 1U);
  logger.Info("from a file:", 7);
  // Debug is below the category's info level, so this line must not reach the file.
  logger.Debug("dropped");
  logger.appenders[0]->Close();  // writes what waits
  const std::string text = readFile(log);
  // The search begins at the bracket that ends the time, as the time itself differs from run to
  // run.
  EXPECT_NE(text.find("] cfgfile.applied : INFO - from a file: 7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

TEST(ConfigureFromFile, NamesTheFileAndWhatIsWrongWithIt) {
  TempDir dir;
  const fs::path syntax = dir.path() / "syntax.json";
  // On the third line the colon after "a" is missing: four blanks, three characters of key and a
  // blank put the unexpected brace at column 9.
  writeFile(syntax, "{\n  \"categories\": {\n    \"a\" {\"level\": \"info\"}\n  }\n}\n");
  const fs::path semantic = dir.path() / "semantic.json";
  writeFile(semantic, R"({"categories": {"a": {"level": "loud"}}})");
  const fs::path large = dir.path() / "large.json";
  // Valid JSON but for its size: 2 + 1048576 bytes is two over the limit. The refusal is therefore
  // about the size alone.
  writeFile(large, "{}" + std::string(std::size_t{1} << 20, ' '));
  const fs::path empty = dir.path() / "empty.json";
  writeFile(empty, "");

  // The cases cover each stage in turn: opening the path, its kind, its size, its syntax and its
  // meaning. A directory and a device are refused for what they are, before any content is parsed.
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {syntax,
       "line 3, column 9: syntax error while parsing object separator - unexpected '{'; expected "
       "':'"},
      {semantic,
       "categories.a.level: unknown level \"loud\"; the levels are off, error, warn, info, debug, "
       "trace"},
      {dir.path() / "missing.json", "cannot open: No such file or directory"},
      {dir.path(), "it is a directory, not a regular file"},
      {"/dev/null", "it is a character device, not a regular file"},
      {large, "larger than 1048576 bytes"},
      {empty, "the document is empty; expected an object"},
  };
  for (const auto& c : cases) {
    try {
      scrivane::ConfigureFromFile(c.path);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const ConfigError& error) {
      // The text of what() is the file, a colon and then the same message that ParseConfig gives
      // for such a text.
      EXPECT_EQ(error.what(), c.path.string() + ": " + c.message);
      EXPECT_EQ(error.File, c.path.string());
    }
  }
}

// A file is believed only when no other account could have placed or
// changed it: the file, each directory on its way (from "/", through the
// working directory for a relative path) and each link it is reached
// through. $D is the case's directory, which only root may write.
TEST(ConfigureFromFile, BelievesOnlyWhatNoOtherAccountCouldHavePlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another account";
  // The number has to differ from root and is repeated in the expected messages, so both must
  // change together.
  constexpr uid_t other = 65534;
  struct Case {
    std::string what;
    // Gets the case's fresh directory and returns the path to read, which may be a link or a
    // relative path and not the file that was made.
    std::function<fs::path(const fs::path&)> layOut;  // makes the file, gives the path to read
    std::string problem;                              // "" when it is read
  };
  const auto file = [](const fs::path& at, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(at.parent_path());
    writeFile(at, "{}");
    // Set explicitly, because the mode of a newly written file depends on the umask, and these
    // cases turn on exact bits.
    fs::permissions(at, mode);
    return at;
  };
  const auto give = [](const fs::path& at) {
    // The call lchown changes a link itself and not what it points to, which the case of another
    // account's link relies on. It is not recursive either: the contents of a directory given away
    // stay root's.
    EXPECT_EQ(::lchown(at.c_str(), other, other), 0) << at;
    return at;
  };
  const std::vector<Case> cases{
      {"its own", [&](const fs::path& d) { return file(d / "app.json"); }, ""},
      {"another account's", [&](const fs::path& d) { return give(file(d / "app.json")); },
       "it is owned by user 65534, neither this user nor root"},
      {"another account's in a sticky directory open to all",
       [&](const fs::path& d) {
         const fs::path at = give(file(d / "open" / "app.json"));
         // With the sticky bit, others may add files here but not remove or rename root's. The
         // directory alone is thus no reason to refuse, and the owner of the file decides.
         fs::permissions(d / "open", fs::perms(01777));
         return at;
       },
       "it is owned by user 65534, neither this user nor root"},
      {"its own in a sticky directory open to all",
       [&](const fs::path& d) {
         const fs::path at = file(d / "open" / "app.json");
         // The same directory as in the case before, but the file is root's: no other account can
         // swap it, so it is read.
         fs::permissions(d / "open", fs::perms(01777));
         return at;
       },
       ""},
      {"writable by others",
       [&](const fs::path& d) { return file(d / "app.json", fs::perms(0646)); },
       "it is writable by other accounts"},
      {"writable by its group",
       [&](const fs::path& d) { return file(d / "app.json", fs::perms(0664)); },
       "it is writable by other accounts"},
      {"in a directory open to all",
       [&](const fs::path& d) {
         const fs::path at = file(d / "open" / "app.json");
         // Without the sticky bit any account could rename the file away and put its own in that
         // place, although the file itself is root's and closed to others.
         fs::permissions(d / "open", fs::perms(0777));
         return at;
       },
       "the directory $D/open is writable by other accounts and not sticky"},
      {"in a directory of another account",
       [&](const fs::path& d) {
         const fs::path at = file(d / "theirs" / "app.json");
         // Only the directory changes hands. Its owner can replace the entries in it, so a file
         // that still belongs to root is refused too.
         give(d / "theirs");
         return at;
       },
       "the directory $D/theirs is owned by user 65534, neither this user nor root"},
      {"through root's link",
       [&](const fs::path& d) {
         file(d / "real" / "app.json");
         // A relative target is resolved from the link's own directory, so this leads to
         // real/app.json beside it.
         fs::create_symlink("real/app.json", d / "app.json");
         return d / "app.json";
       },
       ""},
      {"through another account's link",
       [&](const fs::path& d) {
         file(d / "real" / "app.json");
         fs::create_symlink("real/app.json", d / "app.json");
         return give(d / "app.json");
       },
       "$D/app.json is a symbolic link owned by user 65534, neither this user nor root"},
      {"through root's link into a directory open to all",
       [&](const fs::path& d) {
         file(d / "open" / "app.json");
         fs::permissions(d / "open", fs::perms(0777));
         // The link and its directory are in order; the fault lies where the link leads. Checking
         // only the directories of the path as given would miss it.
         fs::create_symlink(d / "open" / "app.json", d / "app.json");
         return d / "app.json";
       },
       "the directory $D/open is writable by other accounts and not sticky"},
      {"relative, from a working directory in a directory open to all",
       [&](const fs::path& d) {
         file(d / "open" / "here" / "app.json");
         fs::permissions(d / "open", fs::perms(0777));
         // The path is just "app.json", and the working directory "here" is itself closed. The
         // open directory is one level further up, so the check has to cover all of the working
         // directory's parents.
         fs::current_path(d / "open" / "here");
         return fs::path("app.json");
       },
       "the directory $D/open is writable by other accounts and not sticky"},
  };
  const fs::path before = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = c.layOut(dir.path());
    // Stays empty when the file is accepted, which is what the cases with an empty problem expect.
    std::string problem;
    try {
      scrivane::ConfigureFromFile(path);
    } catch (const ConfigError& error) {
      EXPECT_EQ(error.File, path.string());
      problem = error.Problem;
    }
    // The last case moves into its own directory. Going back here, before the TempDir of this
    // round is destroyed, keeps the process out of a directory that is about to go.
    fs::current_path(before);
    std::string expected = c.problem;
    // The directory's name differs in each round, so the table writes $D and the real path is put
    // in here: "$D/open" becomes that path followed by "/open".
    for (auto at = expected.find("$D"); at != std::string::npos; at = expected.find("$D")) {
      expected.replace(at, 2, dir.path().string());
    }
    EXPECT_EQ(problem, expected);
  }
}

// Type names are matched exactly, unlike level names: "File" is not the built-in "file". The
// refusal has to be tried first, since the registration further down makes the same type known.
TEST(ConfigureFromFile, EveryTypeNeedsARegisteredFactory) {
  TempDir dir;
  const fs::path config = dir.path() / "types.json";
  // As designed, a record in code with this type would be the console.
  writeFile(config, R"({"appenders": {"cfgfile.typed": {"type": "File"}}})");
  try {
    scrivane::ConfigureFromFile(config);
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& error) {
    const std::string what = error.what();
    // Only the start is compared, because the list that follows depends on which types have been
    // registered in this process so far.
    EXPECT_TRUE(what.starts_with(
        config.string() +
        ": appenders.\"cfgfile.typed\".type: no appender type \"File\" is registered; "
        "the types are "))
        << what;
    // The two names have to stand side by side, so a registered type listed between them would
    // fail this check.
    EXPECT_NE(what.find("\"console\", \"file\""), std::string::npos) << what;
  }
  // A custom type once registered.
  auto mine = std::make_shared<testing_support::RecordingAppender>();
  // The factory holds its own shared_ptr and returns the same appender at each call, so the
  // pointer comparison below proves that this factory was the one used.
  scrivane::RegistAppender("File", [mine](const scrivane::LogAppenderConfig&) { return mine; });
  writeFile(config, R"({"appenders": {"cfgfile.typed": {"type": "File"}},
                       "categories": {"cfgfile.typed": {"level": "warn", "appenders": ["cfgfile.typed"]}}})");
  scrivane::ConfigureFromFile(config);
  EXPECT_EQ(scrivane::GetLogger("cfgfile.typed").appenders.at(0), mine);
}

TEST(ConfigureFromFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a thread of its own, since an ordinary open of a FIFO for reading waits until someone
  // opens it for writing. The test can then time out instead of hanging.
  auto attempt = std::async(std::launch::async, [&] {
    try {
      scrivane::ConfigureFromFile(fifo);
      return std::string("accepted");
    } catch (const ConfigError& error) {
      return std::string(error.what());
    }
  });
  if (attempt.wait_for(5s) != std::future_status::ready) {
    // Lets a blocked open return, so the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "blocked on the FIFO";
    // The writing end stays open until the attempt has returned; only then is it closed.
    attempt.wait();
    if (writer >= 0) ::close(writer);
    return;
  }
  EXPECT_EQ(attempt.get(), fifo.string() + ": it is a FIFO, not a regular file");
}

TEST(ConfigureFromFile, ABadFileChangesNothing) {
  TempDir dir;
  // Kept in a variable so that the end of the test can tell whether the category still has this
  // very appender.
  auto kept = std::make_shared<testing_support::RecordingAppender>();
  scrivane::RegistAppender("cfgfile-recording",
                           [kept](const scrivane::LogAppenderConfig&) { return kept; });
  // The state to be preserved: one category at info with one appender, both made in code.
  scrivane::LoggersConfig before;
  before.Appenders["cfgfile.kept"] = {"cfgfile-recording", {}};
  before.Categories["cfgfile.probe"] = {"info", {"cfgfile.kept"}};
  scrivane::Configure(before);

  // Good records, and one mistake at the end.
  const fs::path config = dir.path() / "bad.json";
  // The document reuses the name "cfgfile.kept" for a file appender and adds a new appender and
  // category. Applied record by record, it would have changed all of these before meeting the
  // level "debgu", so each check below looks for one such trace.
  writeFile(config, R"({
    "appenders": {
      "cfgfile.kept": {"type": "file", "options": {"file": ")" +
                        (dir.path() / "replaced.log").string() + R"("}},
      "cfgfile.new": {"type": "file", "options": {"file": ")" +
                        (dir.path() / "new.log").string() + R"("}}
    },
    "categories": {
      "cfgfile.good": {"level": "debug", "appenders": ["cfgfile.new"]},
      "cfgfile.typo": {"level": "debgu"}
    }
  })");
  EXPECT_THROW(scrivane::ConfigureFromFile(config), ConfigError);

  // Neither log file exists, so neither of the document's file appenders got as far as creating
  // one.
  EXPECT_FALSE(fs::exists(dir.path() / "replaced.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "new.log"));
  // "cfgfile.good" was not configured: it is a copy of "default".
  auto& good = scrivane::GetLogger("cfgfile.good");
  // Had the good record been applied, the logger would have the file appender "cfgfile.new" and
  // the level debug.
  EXPECT_EQ(good.level, scrivane::GetLogger("default").level);
  EXPECT_EQ(good.appenders, scrivane::GetLogger("default").appenders);
  // The configuration made in code still stands.
  const auto& appenders = scrivane::GetLogger("cfgfile.probe").appenders;
  ASSERT_EQ(appenders.size(), 1U);
  // The same object as before, not merely an appender of the same name: the document's
  // redefinition did not replace it.
  EXPECT_EQ(appenders[0], kept);
}

}  // namespace
