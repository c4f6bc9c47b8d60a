// Reading the console output's options.
#include "outputs/console/console_options.h"

namespace scrivane::detail {
namespace {

constexpr std::array<KnownOption<ConsoleOptions>, 5> consoleOptions{{
    {"color",
     [](const Item& item, ConsoleOptions& options) {
       static constexpr std::array<std::pair<std::string_view, Colour>, 3> modes{
           {{"always", Colour::Always}, {"auto", Colour::Auto}, {"never", Colour::Never}}};
       return readChoice(item, modes, options.colour);
     }},
    {"layout",
     [](const Item& item, ConsoleOptions& options) { return readLayout(item, options.layout); }},
    {"time",
     [](const Item& item, ConsoleOptions& options) { return readTime(item, options.time); }},
    {"location", readLocation<ConsoleOptions>},
    {"repeats", readRepeats<ConsoleOptions>},
}};

}  // namespace

ReadOptions<ConsoleOptions> readConsoleOptions(const OptionTable& table) {
  return readWith(table, consoleOptions);
}

}  // namespace scrivane::detail
