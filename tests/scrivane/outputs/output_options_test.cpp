// The built-in appenders' options: what each value gives, the fallback an
// unusable value leaves, and the problem a configuration file is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outputs/builtin_outputs.h"
#include "outputs/console/console_options.h"
#include "outputs/file/file_options.h"

namespace {

using scrivane::detail::Colour;
using scrivane::detail::FileOptions;
using scrivane::detail::Layout;
using scrivane::detail::OptionTable;
using scrivane::detail::readConsoleOptions;
using scrivane::detail::readFileOptions;

// Joins the problems into one text, a "key: message" line for each in the order given, so that a
// single comparison checks the number, order and wording of the problems together. An empty list
// gives an empty text, and a failed comparison prints the messages instead of a bare count.
std::string problemsOf(const std::vector<scrivane::detail::OptionProblem>& problems) {
  std::string text;
  for (const auto& p : problems) text += p.key + ": " + p.message + "\n";
  return text;
}

TEST(AppenderOptions, WithoutOptionsEveryDesignedDefaultHolds) {
  const auto file = readFileOptions({});
  EXPECT_TRUE(file.problems.empty());
  EXPECT_EQ(file.options.path, "default.log");
  EXPECT_EQ(file.options.layout, Layout::Text);
  // The option takes integers from 1 up, so 0 cannot be a size that somebody set.
  EXPECT_EQ(file.options.maxSize, 0u);
  EXPECT_EQ(file.options.queue, 10u);
  // 4 shifted left by 20 bits is 4 * 1048576 = 4194304 bytes.
  EXPECT_EQ(file.options.queueBytes, 4u << 20);
  EXPECT_FALSE(file.options.flushOn);
  const auto console = readConsoleOptions({});
  EXPECT_TRUE(console.problems.empty());
  EXPECT_EQ(console.options.colour, Colour::Always);
  EXPECT_EQ(console.options.layout, Layout::Text);
}

TEST(AppenderOptions, UsableValuesAreTakenInAnyCase) {
  // max_size has to be in this table: max_files without it is itself reported as a problem. The
  // numbers come both as plain int and as uint64_t, and either must be taken.
  const auto file = readFileOptions({{"file", "logs/a.log"},
                                     {"layout", "JSON"},
                                     {"max_size", 4096},
                                     {"max_files", uint64_t{3}},
                                     {"queue", 8192},
                                     {"queue_bytes", 65536},
                                     {"flush_on", "Warn"}});
  // Checked before the values, so that a rejected option shows its message and not just an
  // unexpected default further down.
  EXPECT_EQ(problemsOf(file.problems), "");
  EXPECT_EQ(file.options.path, "logs/a.log");
  EXPECT_EQ(file.options.layout, Layout::Json);
  EXPECT_EQ(file.options.maxSize, 4096u);
  EXPECT_EQ(file.options.maxFiles, 3u);
  EXPECT_EQ(file.options.queue, 8192u);
  EXPECT_EQ(file.options.queueBytes, 65536u);
  EXPECT_EQ(file.options.flushOn, scrivane::Warn);
  // "off" is an accepted word that leaves flushOn holding no level, the same state as when the
  // option is not given.
  EXPECT_FALSE(readFileOptions({{"flush_on", "off"}}).options.flushOn);

  // The pairs deduce const char* for words of any length, which gives the braced list the single
  // element type it needs. Always is also the default, so it is the other two rows that show the
  // word being read.
  for (const auto& [word, colour] :
       {std::pair{"always", Colour::Always}, std::pair{"Auto", Colour::Auto},
        std::pair{"never", Colour::Never}}) {
    EXPECT_EQ(readConsoleOptions({{"color", word}}).options.colour, colour) << word;
  }
  using scrivane::detail::TimeForm;
  // Designed is what remains when the option is left out; none of the four words that time accepts
  // selects it.
  EXPECT_EQ(readFileOptions({}).options.time, TimeForm::Designed);
  for (const auto& [word, time] :
       {std::pair{"seconds", TimeForm::Seconds}, std::pair{"Milliseconds", TimeForm::Milliseconds},
        std::pair{"microseconds", TimeForm::Microseconds},
        std::pair{"RFC3339", TimeForm::Rfc3339}}) {
    // Both readers get the same word, so the option cannot come to mean different things for the
    // console and for a file.
    EXPECT_EQ(readConsoleOptions({{"time", word}}).options.time, time) << word;
    EXPECT_EQ(readFileOptions({{"time", word}}).options.time, time) << word;
  }
  EXPECT_FALSE(readFileOptions({}).options.location);
  EXPECT_TRUE(readFileOptions({{"location", true}}).options.location);
  EXPECT_TRUE(readConsoleOptions({{"location", true}}).options.location);
}

// Each unusable value is named, and leaves the option at its fallback.
TEST(AppenderOptions, UnusableValuesAreNamedAndFallBack) {
  // One table for the file reader and the whole text expected from problemsOf, including the
  // newline that ends each problem.
  struct Case {
    OptionTable options;
    std::string problem;
  };
  // The queue rows sit just outside both ends of the range, 0 and 1048577, and show that nothing
  // is converted: the text "8" is no integer, nor is the bool true for max_size. The row with 1001
  // files also gives max_size, so only the range is reported; the next row has a usable count and
  // lacks max_size, so only that is.
  const std::vector<Case> cases = {
      {{{"queue", 0}}, "queue: expected an integer from 1 to 1048576, got integer 0\n"},
      {{{"queue", 1048577}}, "queue: expected an integer from 1 to 1048576, got integer 1048577\n"},
      {{{"queue", -5}}, "queue: expected an integer from 1 to 1048576, got integer -5\n"},
      {{{"queue", 2.5}}, "queue: expected an integer from 1 to 1048576, got number 2.5\n"},
      {{{"queue", "8"}}, "queue: expected an integer from 1 to 1048576, got text \"8\"\n"},
      {{{"max_size", true}}, "max_size: expected an integer from 1 up, got bool true\n"},
      {{{"queue_bytes", 0}}, "queue_bytes: expected an integer from 1 up, got integer 0\n"},
      {{{"max_size", 10}, {"max_files", 1001}},
       "max_files: expected an integer from 1 to 1000, got integer 1001\n"},
      {{{"max_files", 2}}, "max_files: has no effect without max_size\n"},
      {{{"layout", "xml"}}, "layout: expected one of \"text\", \"json\", got text \"xml\"\n"},
      {{{"location", "yes"}}, "location: expected true or false, got text \"yes\"\n"},
      {{{"time", "nanoseconds"}},
       "time: expected one of \"seconds\", \"milliseconds\", \"microseconds\", \"rfc3339\", got "
       "text \"nanoseconds\"\n"},
      {{{"flush_on", "loud"}},
       "flush_on: expected a level name (off, error, warn, info, debug, trace), got text "
       "\"loud\"\n"},
      {{{"file", 7}}, "file: expected a path as text, got integer 7\n"},
      {{{"file", ""}}, "file: expected a path, got an empty text\n"},
      {{{"size", 10}},
       "size: unknown option; the options are file, layout, time, location, repeats, max_size, "
       "max_files, "
       "queue, "
       "queue_bytes, flush_on\n"},
  };
  for (const auto& c : cases) {
    const auto read = readFileOptions(c.options);
    EXPECT_EQ(problemsOf(read.problems), c.problem);
    // For the queue rows this is the fallback itself. For the others it shows that one bad value
    // leaves its neighbours at their defaults.
    EXPECT_EQ(read.options.queue, 10u) << c.problem;
    EXPECT_EQ(read.options.layout, Layout::Text) << c.problem;
    EXPECT_FALSE(read.options.flushOn) << c.problem;
  }
  // The path of an empty text is kept: it opens nothing, as in code.
  EXPECT_EQ(readFileOptions({{"file", ""}}).options.path, "");
  // A value of the wrong type is not turned into text: 7 gives the default path, not a file named
  // "7".
  EXPECT_EQ(readFileOptions({{"file", 7}}).options.path, "default.log");

  // Two problems from one read: the bad colour does not end the check. The file appender knows the
  // option file, but the console has its own list and refuses it.
  const auto console = readConsoleOptions({{"color", "sometimes"}, {"file", "x"}});
  EXPECT_EQ(problemsOf(console.problems),
            "color: expected one of \"always\", \"auto\", \"never\", got text \"sometimes\"\n"
            "file: unknown option; the options are color, layout, time, location, repeats\n");
  EXPECT_EQ(console.options.colour, Colour::Always);
}

TEST(AppenderOptions, OnlyBuiltInTypesAreChecked) {
  using scrivane::detail::builtInOptionProblems;
  // The type selects the reader, so the same table fails for different reasons: here 0 is out of
  // range, while the console has no option named queue at all.
  EXPECT_EQ(builtInOptionProblems({"file", {{"queue", 0}}}).size(), 1u);
  EXPECT_EQ(builtInOptionProblems({"console", {{"queue", 0}}}).size(), 1u);
  // Under a type that is not built in, queue may mean something else, so the same table is passed
  // over without a problem.
  EXPECT_TRUE(builtInOptionProblems({"mine", {{"queue", 0}}}).empty());
}

}  // namespace
