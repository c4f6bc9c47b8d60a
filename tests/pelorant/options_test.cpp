// The option set: parsing argument vectors, definitions, the usage listing
// and the exit of a program whose options are wrong.
#include "pelorant/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorant {
namespace {

// The set most parsing tests run against, and its exact listing as program "./demo".
struct DemoSet {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on this set.
  OptionSet set;
  bool& b = set.Bool("b", false, "enable b");
  int64_t& n = set.Int("n", 0, "count");
  std::string& s = set.String("s", "", "send signal to daemon. support: reload and quit");
  // The one option with a default of true, so that "-v=false" has something to change and the
  // listing has a default to show.
  bool& v = set.Bool("v", true, "verbose");
};

// Has to match the options of DemoSet and DefineDemo exactly. Defaults of false, 0 and the empty
// string are not shown, so only -v carries one.
constexpr const char* kDemoUsage =
    "Usage of ./demo:\n"
    "  -b\tenable b\n"
    "  -n int\n    \tcount\n"
    "  -s string\n    \tsend signal to daemon. support: reload and quit\n"
    "  -v\tverbose (default true)\n";

// Parsing takes the first element as the program name, which then heads the listing. The vector is
// passed by value, so the caller's arguments stay as they are.
std::vector<std::string> DemoArgv(std::vector<std::string> args) {
  args.insert(args.begin(), "./demo");
  return args;
}

// The defaults here repeat those of DemoSet, so a row names only what its arguments change. The
// values and `rest` are compared for failed and help rows too, which is why some of those rows
// also name a value.
struct ParseCase {
  std::vector<std::string> args;  // after the program name
  ParseOutcome outcome = ParseOutcome::Parsed;
  std::string message = "";  // report line for Failed, without its newline
  std::string s = "";
  bool b = false;
  int64_t n = 0;
  bool v = true;
  std::vector<std::string> rest = {};
};

constexpr auto kParsed = ParseOutcome::Parsed;
constexpr auto kHelp = ParseOutcome::Help;
constexpr auto kFailed = ParseOutcome::Failed;
// The lowest value is one further from zero than the highest. The table therefore accepts
// 0x8000000000000000 with a minus sign and refuses it without one.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The brackets make empty arguments and spaces visible in a failure message: {"-n", ""} becomes
// "args: [-n] []".
std::string Describe(const std::vector<std::string>& args) {
  std::string out = "args:";
  for (const auto& arg : args) out += " [" + arg + "]";
  return out;
}

// Arguments are read from left to right until the first one that is not an option. In {"-s", "--",
// "x"} the "--" is taken as the value of -s, so it does not end the options; "x" does, and is left
// over.
TEST(OptionSetParse, ArgumentVectors) {
  const std::vector<ParseCase> cases = {
      // Values and where they come from.
      {.args = {}},
      {.args = {"-s", "quit"}, .s = "quit"},
      {.args = {"--s=quit"}, .s = "quit"},
      {.args = {"--s", "quit"}, .s = "quit"},
      {.args = {"-s", "-x"}, .s = "-x"},
      {.args = {"-s", "--", "x"}, .s = "--", .rest = {"x"}},
      {.args = {"-s", ""}, .s = ""},
      {.args = {"-s="}, .s = ""},
      {.args = {"-s=a=b"}, .s = "a=b"},
      {.args = {"-s=a", "-s=b"}, .s = "b"},
      {.args = {"-s", "a", "-n", "3", "rest", "-b"}, .s = "a", .n = 3, .rest = {"rest", "-b"}},

      // Where parsing stops.
      {.args = {"--"}},
      {.args = {"--", "-s", "q"}, .rest = {"-s", "q"}},
      {.args = {"--", "--"}, .rest = {"--"}},
      {.args = {"a", "-s", "quit"}, .rest = {"a", "-s", "quit"}},
      {.args = {"-", "x"}, .rest = {"-", "x"}},
      {.args = {"-b", "-", "-b"}, .b = true, .rest = {"-", "-b"}},
      {.args = {"", "-b"}, .rest = {"", "-b"}},

      // Bools never take the next argument.
      {.args = {"-b"}, .b = true},
      {.args = {"--b"}, .b = true},
      {.args = {"-b", "false"}, .b = true, .rest = {"false"}},
      {.args = {"-b=true", "-b=0"}, .b = false},
      {.args = {"-v=false"}, .v = false},
      {.args = {"-b=yes"},
       .outcome = kFailed,
       .message = R"(invalid boolean value "yes" for -b: parse error)"},
      {.args = {"-b="},
       .outcome = kFailed,
       .message = R"(invalid boolean value "" for -b: parse error)"},
      {.args = {"-b=true=x"},
       .outcome = kFailed,
       .message = R"(invalid boolean value "true=x" for -b: parse error)"},
      {.args = {"-b=a\"b"},
       .outcome = kFailed,
       .message = R"(invalid boolean value "a\"b" for -b: parse error)"},

      // Ints.
      {.args = {"-n", "42"}, .n = 42},
      {.args = {"-n", "-5"}, .n = -5},
      {.args = {"-n=+7"}, .n = 7},
      {.args = {"-n=007"}, .n = 7},
      {.args = {"-n=0x1F"}, .n = 31},
      {.args = {"-n=0Xff"}, .n = 255},
      {.args = {"-n=-0x10"}, .n = -16},
      {.args = {"-n=9223372036854775807"}, .n = kMax},
      {.args = {"-n=-9223372036854775808"}, .n = kMin},
      {.args = {"-n=0x7fffffffffffffff"}, .n = kMax},
      {.args = {"-n=-0x8000000000000000"}, .n = kMin},
      {.args = {"-n=9223372036854775808"},
       .outcome = kFailed,
       .message = R"(invalid value "9223372036854775808" for flag -n: parse error)"},
      {.args = {"-n=-9223372036854775809"},
       .outcome = kFailed,
       .message = R"(invalid value "-9223372036854775809" for flag -n: parse error)"},
      {.args = {"-n=0x8000000000000000"},
       .outcome = kFailed,
       .message = R"(invalid value "0x8000000000000000" for flag -n: parse error)"},
      {.args = {"-n=99999999999999999999999"},
       .outcome = kFailed,
       .message = R"(invalid value "99999999999999999999999" for flag -n: parse error)"},
      {.args = {"-n", ""},
       .outcome = kFailed,
       .message = R"(invalid value "" for flag -n: parse error)"},
      {.args = {"-n=12a"},
       .outcome = kFailed,
       .message = R"(invalid value "12a" for flag -n: parse error)"},
      {.args = {"-n= 1"},
       .outcome = kFailed,
       .message = R"(invalid value " 1" for flag -n: parse error)"},
      {.args = {"-n=1 "},
       .outcome = kFailed,
       .message = R"(invalid value "1 " for flag -n: parse error)"},
      {.args = {"-n=-"},
       .outcome = kFailed,
       .message = R"(invalid value "-" for flag -n: parse error)"},
      {.args = {"-n=--1"},
       .outcome = kFailed,
       .message = R"(invalid value "--1" for flag -n: parse error)"},
      {.args = {"-n=+-1"},
       .outcome = kFailed,
       .message = R"(invalid value "+-1" for flag -n: parse error)"},
      {.args = {"-n=0x"},
       .outcome = kFailed,
       .message = R"(invalid value "0x" for flag -n: parse error)"},
      {.args = {"-n=0x-1"},
       .outcome = kFailed,
       .message = R"(invalid value "0x-1" for flag -n: parse error)"},
      {.args = {"-n=1.5"},
       .outcome = kFailed,
       .message = R"(invalid value "1.5" for flag -n: parse error)"},

      // Missing values.
      {.args = {"-s"}, .outcome = kFailed, .message = "flag needs an argument: -s"},
      {.args = {"--n"}, .outcome = kFailed, .message = "flag needs an argument: -n"},
      {.args = {"-b", "-s"},
       .outcome = kFailed,
       .message = "flag needs an argument: -s",
       .b = true},

      // Unknown names, help and malformed arguments.
      {.args = {"-x"}, .outcome = kFailed, .message = "flag provided but not defined: -x"},
      {.args = {"--x=1"}, .outcome = kFailed, .message = "flag provided but not defined: -x"},
      {.args = {"-hh"}, .outcome = kFailed, .message = "flag provided but not defined: -hh"},
      {.args = {"-S"}, .outcome = kFailed, .message = "flag provided but not defined: -S"},
      {.args = {"-s", "a", "-x", "-b"},
       .outcome = kFailed,
       .message = "flag provided but not defined: -x",
       .s = "a"},
      {.args = {"-h"}, .outcome = kHelp},
      {.args = {"--help"}, .outcome = kHelp},
      {.args = {"-h=1"}, .outcome = kHelp},
      {.args = {"-s", "q", "-h", "-b"}, .outcome = kHelp, .s = "q"},
      {.args = {"---x"}, .outcome = kFailed, .message = "bad flag syntax: ---x"},
      {.args = {"---"}, .outcome = kFailed, .message = "bad flag syntax: ---"},
      {.args = {"-=x"}, .outcome = kFailed, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .outcome = kFailed, .message = "bad flag syntax: --=x"},
      {.args = {"-="}, .outcome = kFailed, .message = "bad flag syntax: -="},
  };

  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    // A new set for each row, since values survive from one parse to the next.
    DemoSet demo;
    std::ostringstream err;
    const std::vector<std::string> argv = DemoArgv(c.args);

    EXPECT_EQ(demo.set.Parse(argv, err), c.outcome);
    // Help prints the listing alone, while a failure puts its one report line before the same
    // listing. A successful parse must leave the stream empty.
    switch (c.outcome) {
      case kParsed: EXPECT_EQ(err.str(), ""); break;
      case kHelp: EXPECT_EQ(err.str(), kDemoUsage); break;
      case kFailed: EXPECT_EQ(err.str(), c.message + "\n" + kDemoUsage); break;
    }
    // Also checked when parsing fails, because options before the bad argument keep what they were
    // given. {"-s", "a", "-x", "-b"} leaves s at "a", while b stays false as it was never reached.
    EXPECT_EQ(demo.s, c.s);
    EXPECT_EQ(demo.b, c.b);
    EXPECT_EQ(demo.n, c.n);
    EXPECT_EQ(demo.v, c.v);
    // A failed or help parse leaves no arguments over, even if some were not read; those rows keep
    // the empty default of `rest`.
    EXPECT_EQ(demo.set.Args(), c.rest);
  }
}

TEST(OptionSetParse, BoolSpellings) {
  const std::vector<std::pair<std::string, bool>> accepted = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, expected] : accepted) {
    SCOPED_TRACE(text);
    OptionSet set;
    // The default is the opposite of what the text should give, so a parser that accepts the text
    // but does not store the value fails the test.
    bool& flag = set.Bool("flag", !expected, "");
    std::ostringstream err;
    EXPECT_EQ(set.Parse(DemoArgv({"-flag=" + text}), err), kParsed);
    EXPECT_EQ(flag, expected);
    EXPECT_EQ(err.str(), "");
  }

  // Near misses: mixed case, other words and numbers, and spaces around a valid spelling. The
  // match is exact, with nothing trimmed.
  for (const std::string text : {"tRUE", "yes", "on", "2", "-1", " true", "true ", "FaLsE"}) {
    SCOPED_TRACE(text);
    OptionSet set;
    bool& flag = set.Bool("flag", true, "");
    std::ostringstream err;
    EXPECT_EQ(set.Parse(DemoArgv({"-flag=" + text}), err), kFailed);
    // A refused value must leave the option at its default.
    EXPECT_TRUE(flag);
    // The name is longer than one letter, so its text goes on a line of its own. That text is
    // empty, yet the space before "(default true)" remains.
    EXPECT_EQ(err.str(), "invalid boolean value \"" + text +
                             "\" for -flag: parse error\n"
                             "Usage of ./demo:\n  -flag\n    \t (default true)\n");
  }
}

// The names -h and --help ask for the listing only while the set does not define them. Here -h is
// a plain bool, and --help is a string that takes "topic" as its value, leaving "rest" over.
TEST(OptionSetParse, DefinedHelpNamesAreOrdinaryOptions) {
  OptionSet set;
  bool& h = set.Bool("h", false, "");
  std::string& help = set.String("help", "", "");
  std::ostringstream err;
  EXPECT_EQ(set.Parse(DemoArgv({"-h", "--help", "topic", "rest"}), err), kParsed);
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "topic");
  EXPECT_EQ(set.Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(err.str(), "");
}

TEST(OptionSetParse, RepeatedParsesResetArgsAndKeepValues) {
  DemoSet demo;
  std::ostringstream err;

  EXPECT_EQ(demo.set.Parse(DemoArgv({"-s", "one", "-n", "4", "a", "b"}), err), kParsed);
  EXPECT_EQ(demo.set.Args(), (std::vector<std::string>{"a", "b"}));

  // The second parse names only -b. The leftover arguments of the first are gone, but s and n keep
  // their values rather than going back to their defaults.
  EXPECT_EQ(demo.set.Parse(DemoArgv({"-b"}), err), kParsed);
  EXPECT_TRUE(demo.set.Args().empty());
  EXPECT_EQ(demo.s, "one");
  EXPECT_EQ(demo.n, 4);
  EXPECT_TRUE(demo.b);

  EXPECT_EQ(demo.set.Parse(DemoArgv({"c"}), err), kParsed);
  EXPECT_EQ(demo.set.Args(), std::vector<std::string>{"c"});
  // The failing parse stores "two" before it meets -x. It also clears the "c" left by the parse
  // before it, and "d" is never reached.
  EXPECT_EQ(demo.set.Parse(DemoArgv({"-s=two", "-x", "d"}), err), kFailed);
  EXPECT_TRUE(demo.set.Args().empty());
  EXPECT_EQ(demo.s, "two");
  // One stream served all four parses, so this also shows that the three successful ones wrote
  // nothing.
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\n" + std::string(kDemoUsage));
}

// An argument vector without even a program name counts as parsed; there is no first element to
// read, and this must not be an error.
TEST(OptionSetParse, EmptyArgvParsesNothing) {
  DemoSet demo;
  std::ostringstream err;
  EXPECT_EQ(demo.set.Parse({}, err), kParsed);
  EXPECT_TRUE(demo.set.Args().empty());
  EXPECT_EQ(err.str(), "");
}

TEST(OptionSetDefine, ValueReferencesSurviveLaterDefinitions) {
  OptionSet set;
  std::string& first = set.String("m", "start", "");
  int64_t& count = set.Int("c", 1, "");
  // Callers hold on to the references they get from a definition, so stored values must not move
  // when the set grows. 200 more options would make a container that reallocates move its elements
  // and leave the first references dangling.
  for (int i = 0; i < 200; ++i) set.Bool("opt" + std::to_string(i), false, "");
  EXPECT_EQ(first, "start");
  EXPECT_EQ(count, 1);

  std::ostringstream err;
  // Writes through the set and reads through the old references, which shows that both still mean
  // the same values. -opt7 is a bool and takes no argument.
  EXPECT_EQ(set.Parse(DemoArgv({"-m", "end", "-c", "9", "-opt7"}), err), kParsed);
  EXPECT_EQ(first, "end");
  EXPECT_EQ(count, 9);
}

TEST(OptionSetDefine, RedefinitionThrowsAndKeepsOriginal) {
  // The name is first defined as a string, so the list covers a second definition of the same type
  // as well as of two others.
  const std::vector<std::pair<const char*, std::function<void(OptionSet&)>>> redefinitions = {
      {"string", [](OptionSet& set) { set.String("dup", "other", "again"); }},
      {"bool", [](OptionSet& set) { set.Bool("dup", true, "again"); }},
      {"int", [](OptionSet& set) { set.Int("dup", 3, "again"); }},
  };
  for (const auto& [kind, redefine] : redefinitions) {
    SCOPED_TRACE(kind);
    OptionSet set;
    std::string& dup = set.String("dup", "orig", "first");
    try {
      redefine(set);
      // Reached only if the second definition was accepted, since the expected exception leaves
      // the block before this line.
      ADD_FAILURE() << "redefinition did not throw";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "option redefined: -dup");
    }
    EXPECT_EQ(dup, "orig");
    std::ostringstream usage;
    set.PrintUsage(usage);
    // The type, text and default are still those of the first definition. No arguments were parsed
    // yet, so the heading has no program name.
    EXPECT_EQ(usage.str(), "Usage:\n  -dup string\n    \tfirst (default \"orig\")\n");

    std::ostringstream err;
    // The reference from the first definition still receives parsed values after the refused one.
    EXPECT_EQ(set.Parse(DemoArgv({"-dup", "new"}), err), kParsed);
    EXPECT_EQ(dup, "new");
  }
}

// One listing to compare. `argv` holds a program name at most, and serves only to set the heading:
// with no name, or an empty one, it is plain "Usage:".
struct UsageCase {
  const char* what;
  std::function<void(OptionSet&)> define;
  std::vector<std::string> argv;
  std::string expected;
};

TEST(OptionSetUsage, Listing) {
  const std::vector<UsageCase> cases = {
      {"example string option",
       [](OptionSet& set) {
         set.String("s", "", "send signal to daemon. support: reload and quit");
       },
       {"./demo"},
       "Usage of ./demo:\n  -s string\n    \tsend signal to daemon. support: reload and quit\n"},
      {"no options", [](OptionSet&) {}, {"/usr/bin/prog"}, "Usage of /usr/bin/prog:\n"},
      {"no argv",
       [](OptionSet& set) { set.Bool("q", false, "quiet"); },
       {},
       "Usage:\n  -q\tquiet\n"},
      {"empty program name",
       [](OptionSet& set) { set.Bool("q", false, "quiet"); },
       {""},
       "Usage:\n  -q\tquiet\n"},
      {"bools: one letter shares the line, longer names do not",
       [](OptionSet& set) {
         // Only a bool with a one-letter name has its text on the same line, after a tab. Other
         // options put it on the next line behind four spaces and a tab, and an empty text still
         // leaves that indentation. "empty" is defined last but listed first, as the listing is
         // sorted.
         set.Bool("v", false, "verbose");
         set.Bool("vv", false, "very verbose");
         set.Bool("t", true, "on");
         set.Bool("empty", false, "");
       },
       {"p"},
       "Usage of p:\n"
       "  -empty\n    \t\n"
       "  -t\ton (default true)\n"
       "  -v\tverbose\n"
       "  -vv\n    \tvery verbose\n"},
      {"ints and their defaults",
       [](OptionSet& set) {
         // A default is shown unless it is zero, so "c" has none. The lowest 64-bit value has no
         // positive counterpart, which would trip code that prints a number by negating it first.
         set.Int("a", 5, "five");
         set.Int("b", -3, "minus three");
         set.Int("c", 0, "zero");
         set.Int("d", std::numeric_limits<int64_t>::min(), "min");
       },
       {"p"},
       "Usage of p:\n"
       "  -a int\n    \tfive (default 5)\n"
       "  -b int\n    \tminus three (default -3)\n"
       "  -c int\n    \tzero\n"
       "  -d int\n    \tmin (default -9223372036854775808)\n"},
      {"string defaults are quoted and escaped",
       [](OptionSet& set) {
         // A string default is quoted, with quotes and backslashes inside it escaped: the
         // four-character run "b\c in the value is listed as \"b\\c.
         set.String("plain", "x", "plain");
         set.String("tricky", "a\"b\\c", "tricky");
       },
       {"p"},
       "Usage of p:\n"
       "  -plain string\n    \tplain (default \"x\")\n"
       "  -tricky string\n    \ttricky (default \"a\\\"b\\\\c\")\n"},
      {"multi-line usage text is indented",
       [](OptionSet& set) {
         // Each newline in the text is followed by the indentation, so a text that ends in a
         // newline leaves an indented empty line. A default comes after the last line of the text.
         set.Bool("m", false, "first\nsecond\n");
         set.String("mode", "fast", "one\ntwo");
       },
       {"p"},
       "Usage of p:\n"
       "  -m\tfirst\n    \tsecond\n    \t\n"
       "  -mode string\n    \tone\n    \ttwo (default \"fast\")\n"},
      {"sorted by name in byte order",
       [](OptionSet& set) {
         // Upper case sorts before lower case in byte order, so "Beta" precedes "alpha", and a
         // name precedes longer names that begin with it, so "alp" comes before "alpha".
         set.Bool("zeta", false, "z");
         set.Bool("alpha", false, "a");
         set.Bool("Beta", false, "B");
         set.Bool("alp", false, "p");
       },
       {"p"},
       "Usage of p:\n"
       "  -Beta\n    \tB\n"
       "  -alp\n    \tp\n"
       "  -alpha\n    \ta\n"
       "  -zeta\n    \tz\n"},
  };

  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    OptionSet set;
    c.define(set);
    std::ostringstream err;
    // Parsing is what gives the set its program name. If it fails, the comparison below would say
    // nothing useful, so the test stops here.
    ASSERT_EQ(set.Parse(c.argv, err), kParsed);
    EXPECT_EQ(err.str(), "");
    std::ostringstream out;
    set.PrintUsage(out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(OptionSetUsage, ShowsDefaultsNotParsedValues) {
  DemoSet demo;
  std::ostringstream before;
  demo.set.PrintUsage(before);
  // Before any parse the program name is not known, so the expected text is the demo listing with
  // its first line cut down to "Usage:".
  EXPECT_EQ(before.str(),
            std::string(kDemoUsage).replace(0, std::string("Usage of ./demo:").size(), "Usage:"));

  std::ostringstream err;
  // Gives all four options a value other than their default, so a listing built from current
  // values would differ from the expected one.
  ASSERT_EQ(demo.set.Parse(DemoArgv({"-s", "quit", "-n", "9", "-v=false", "-b"}), err), kParsed);
  std::ostringstream after;
  demo.set.PrintUsage(after);
  EXPECT_EQ(after.str(), kDemoUsage);
}

TEST(OptionsGlobal, OneSharedSet) {
  OptionSet& set = Options();
  EXPECT_EQ(&set, &Options());
  // A second definition of a name throws, so a name put into the shared set must be one that
  // nothing else in this process defines.
  int64_t& port = set.Int("options_test_port", 80, "port");
  std::ostringstream err;
  EXPECT_EQ(Options().Parse(DemoArgv({"-options_test_port=8080", "x"}), err), kParsed);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(Options().Args(), std::vector<std::string>{"x"});
}

// Escapes everything a POSIX extended regex treats specially, for an exact-match pattern.
std::string ExactRegex(const std::string& text) {
  // The anchors matter because the death test only searches for the pattern within the output;
  // without them, extra text before or after the report would pass.
  std::string pattern = "^";
  for (const char c : text) {
    // A backslash goes before each special character, so "(default true)" becomes "\(default
    // true\)" and matches itself instead of forming a group.
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += '$';
  return pattern;
}

// `stderrBytes` is the whole expected output, not a part of it. One test compares it as an
// anchored pattern, the other byte for byte.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string stderrBytes;
};

// GoogleTest runs suites whose names end in DeathTest before the others, so the suffix has a use.
// A wrong option exits with 2 and a request for help with 0, and both write to standard error.
TEST(OptionSetParseOrExitDeathTest, ExitStatusAndReport) {
  const std::vector<ExitCase> cases = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + std::string(kDemoUsage)},
      {{"-s"}, 2, "flag needs an argument: -s\n" + std::string(kDemoUsage)},
      {{"-b=maybe", "-s", "q"},
       2,
       "invalid boolean value \"maybe\" for -b: parse error\n" + std::string(kDemoUsage)},
      {{"-h"}, 0, kDemoUsage},
      {{"-s", "q", "--help"}, 0, kDemoUsage},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const std::vector<std::string> argv = DemoArgv(c.args);
    // The block runs in a child process, so the exit does not end the test program. If ParseOrExit
    // came back instead, the block would finish without exiting and the check would fail.
    EXPECT_EXIT(
        {
          DemoSet demo;
          demo.set.ParseOrExit(argv);
        },
        ::testing::ExitedWithCode(c.status), ExactRegex(c.stderrBytes));
  }
}

TEST(OptionSetParseOrExit, ReturnsWhenParsed) {
  DemoSet demo;
  // The "--" ends the options and is dropped, so "-x" is left over as an argument instead of being
  // refused as unknown.
  demo.set.ParseOrExit(DemoArgv({"-s", "quit", "--", "-x"}));
  EXPECT_EQ(demo.s, "quit");
  EXPECT_EQ(demo.set.Args(), std::vector<std::string>{"-x"});
}

// Must differ from 0 and 2, the statuses ParseOrExit itself exits with in these tests.
constexpr int kReturned = 77;  // the child's status when ParseOrExit came back

// The reads are kept apart rather than joined, so that a test can count writes as well as compare
// bytes.
struct ChildResult {
  int status = -1;                 // exit status, or -1 if the child did not exit normally
  std::vector<std::string> reads;  // what each read of the parent end returned
};

// Runs ParseOrExit in a forked child whose fd 2 is `childEnd`, recording every read of `parentEnd`
// until the child closes it.
ChildResult RunParseOrExit(const std::vector<std::string>& argv,
                           const std::function<void(OptionSet&)>& define, int parentEnd,
                           int childEnd) {
  std::cout.flush();
  std::fflush(nullptr);  // so the child does not replay buffered test output
  ChildResult result;
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: errno " << errno;
    return result;
  }
  if (pid == 0) {
    close(parentEnd);
    dup2(childEnd, STDERR_FILENO);
    // After the copy to fd 2 the original is closed, so the child's exit closes its last
    // descriptor for this end and the parent sees the end of the data.
    close(childEnd);
    OptionSet set;
    define(set);
    set.ParseOrExit(argv);
    // Leaves at once, without running the exit handlers or flushing the buffers inherited from the
    // test program.
    _exit(kReturned);
  }
  // The parent has to give up its own copy, or its reads would never report the end of the data
  // and the loop below would wait forever.
  close(childEnd);
  // On a seqpacket socket, whatever does not fit the buffer of a read is lost, so the buffer is
  // far larger than any report in these tests.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = read(parentEnd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero means the child's end is closed. Any error other than an interrupted call also ends the
    // loop, keeping what was read so far.
    if (got <= 0) break;
    result.reads.emplace_back(buffer.data(), static_cast<size_t>(got));
  }
  close(parentEnd);
  int status = 0;
  // Waiting comes after reading everything: a child whose report does not fit the pipe or socket
  // cannot finish until someone reads. If a signal killed the child, the status stays -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Defines the options of DemoSet in a set the caller owns, for use in the forked child. Nobody
// needs the values there, so the returned references are dropped. A change here must be made in
// DemoSet and kDemoUsage too.
void DefineDemo(OptionSet& set) {
  set.Bool("b", false, "enable b");
  set.Int("n", 0, "count");
  set.String("s", "", "send signal to daemon. support: reload and quit");
  set.Bool("v", true, "verbose");
}

TEST(OptionSetParseOrExit, EachReportIsOneWrite) {
  // A seqpacket socket keeps write boundaries, so each read returns exactly one write.
  const std::vector<ExitCase> cases = {
      {{"-n=x"}, 2, "invalid value \"x\" for flag -n: parse error\n" + std::string(kDemoUsage)},
      {{"--help"}, 0, kDemoUsage},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const ChildResult result = RunParseOrExit(DemoArgv(c.args), DefineDemo, fds[0], fds[1]);
    EXPECT_EQ(result.status, c.status);
    // Comparing with a list of one element checks two things at once: the bytes are right, and the
    // report line and listing went out together. Two writes would give two elements.
    EXPECT_EQ(result.reads, std::vector<std::string>{c.stderrBytes});
  }
}

TEST(OptionSetParseOrExit, WritesNothingWhenParsed) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  const ChildResult result = RunParseOrExit(DemoArgv({"-b", "file"}), DefineDemo, fds[0], fds[1]);
  // This status shows that ParseOrExit returned to its caller, so the silence checked next is not
  // that of a child that died early.
  EXPECT_EQ(result.status, kReturned);
  EXPECT_TRUE(result.reads.empty());
}

TEST(OptionSetParseOrExit, CompletesPartialWrites) {
  // A non-blocking pipe accepts only what fits (64 KiB by default), so a large report goes out
  // in pieces and must still arrive whole.
  const std::string longUsage(300'000, 'u');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The flag belongs to the write end only and carries over to the child's fd 2, so the parent's
  // reads still block. At 300,000 bytes the text is several times what a 65,536-byte pipe holds,
  // so one write cannot take it all.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const ChildResult result = RunParseOrExit(
      DemoArgv({"-x"}), [&](OptionSet& set) { set.Bool("q", false, longUsage); }, fds[0], fds[1]);
  EXPECT_EQ(result.status, 2);
  std::string received;
  // How the report is split depends on timing, so the pieces are joined before comparing and their
  // number is not checked.
  for (const auto& chunk : result.reads) received += chunk;
  EXPECT_EQ(received,
            "flag provided but not defined: -x\nUsage of ./demo:\n  -q\t" + longUsage + "\n");
}

}  // namespace
}  // namespace pelorant
