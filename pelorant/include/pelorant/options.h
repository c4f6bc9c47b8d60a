// Command-line options for programs embedding pelorant.
//
// Options are single-dash or double-dash ("-name", "--name", "-name=value"); parsing stops at the
// first non-option argument or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pelorant {

enum class ParseOutcome { Parsed, Help, Failed };

class OptionSet {
 public:
  OptionSet() = default;
  // Handed-out value references point into the set, so it stays where it was built.
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Each returns a reference to the option's value, stable for the set's life. Defining a name
  // twice (with any type) throws std::logic_error("option redefined: -NAME").
  std::string& String(std::string name, std::string defaultValue, std::string usage);
  bool& Bool(std::string name, bool defaultValue, std::string usage);
  int64_t& Int(std::string name, int64_t defaultValue, std::string usage);

  // argv[0] is the program name as invoked (shown in the usage listing); the rest are parsed.
  // Reports (message line plus usage listing, or the listing alone for -h/-help) go to `err`.
  // On Failed, options set by arguments before the bad one keep their new values. Never exits.
  ParseOutcome Parse(std::span<const std::string> argv, std::ostream& err);

  // Like Parse, but reports go to fd 2 in a single write and the process exits: status 0 after
  // help, 2 after an error. Returns only when the arguments parsed.
  void ParseOrExit(std::span<const std::string> argv);

  // The arguments from the first non-option on, as of the last Parse; empty unless it returned
  // Parsed.
  const std::vector<std::string>& Args() const;

  // The usage listing, headed by the program name from the last Parse ("Usage:" before any).
  void PrintUsage(std::ostream& out) const;

 private:
  using Value = std::variant<std::string, bool, int64_t>;
  struct Option {
    Value value;  // never changes alternative, so references into it stay valid
    Value defaultValue;
    std::string usage;
  };

  template <typename T>
  T& define(std::string name, T defaultValue, std::string usage);

  // std::map nodes never move, and iteration yields the listing's name order.
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> args_;
  std::string program_;
};

// The process-wide option set. It is never destroyed, so it stays usable from other static
// destructors.
OptionSet& Options();

}  // namespace pelorant
