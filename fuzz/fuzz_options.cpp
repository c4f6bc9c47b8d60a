// The option parser on an argument vector made from the input, split at
// NULs (the first piece is the program name). Parse reports and returns
// whatever it is given.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pelorant/options.h"

namespace {

using pelorant::OptionSet;
using pelorant::ParseOutcome;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Values {
  std::string& s;
  bool& v;
  std::int64_t& n;
  std::string& name;
};

// A fresh set each run, so no state leaks between inputs. The long name and
// the multi-line usage exercise the rest of the usage listing.
Values define(OptionSet& set) {
  return {set.String("s", "", "send a signal to the daemon: quit, reload"),
          set.Bool("v", false, "log more"), set.Int("n", 3, "how many"),
          set.String("pid-file", "a \"b\"", "where the pid is kept\nbeside the executable")};
}

bool looksLikeOption(const std::string& arg) { return arg.size() >= 2 && arg.front() == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    argv.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  OptionSet set;
  const Values values = define(set);
  std::ostringstream err;
  const ParseOutcome outcome = set.Parse(argv, err);
  const std::string report = err.str();

  std::ostringstream usage;
  set.PrintUsage(usage);
  switch (outcome) {
    case ParseOutcome::Parsed: check(report.empty()); break;
    case ParseOutcome::Help: check(report == usage.str()); break;
    case ParseOutcome::Failed:
      // A message line, then the listing.
      check(report.size() > usage.str().size() && report.ends_with(usage.str()));
      check(report.find('\n') < report.size() - usage.str().size());
      break;
  }
  if (outcome != ParseOutcome::Parsed) {
    check(set.Args().empty());
    return 0;
  }

  // The operands are a tail of the arguments, starting at a plain argument
  // or right after "--".
  const std::vector<std::string>& args = set.Args();
  check(args.size() < argv.size());
  const std::size_t first = argv.size() - args.size();
  for (std::size_t i = 0; i < args.size(); ++i) check(args[i] == argv[first + i]);
  if (!args.empty() && first > 1) {
    check(!looksLikeOption(args.front()) || argv[first - 1] == "--");
  }

  // The parsed values, written out canonically, parse back to themselves.
  OptionSet again;
  const Values copy = define(again);
  std::vector<std::string> canonical{argv.front(),
                                     "-s=" + values.s,
                                     std::string("--v=") + (values.v ? "true" : "false"),
                                     "-n",
                                     std::to_string(values.n),
                                     "--pid-file",
                                     values.name,
                                     "--"};
  canonical.insert(canonical.end(), args.begin(), args.end());
  std::ostringstream quiet;
  check(again.Parse(canonical, quiet) == ParseOutcome::Parsed);
  check(quiet.str().empty());
  check(copy.s == values.s && copy.v == values.v && copy.n == values.n && copy.name == values.name);
  check(again.Args() == args);
  return 0;
}
