// The options of the console output: "color", "layout", "time" and
// "location".
#pragma once

#include "format/layout.h"
#include "outputs/output_options.h"

namespace scrivane::detail {

// When the console writes colour codes.
enum class Colour { Always, Auto, Never };

struct ConsoleOptions {
  Colour colour = Colour::Always;      // "color"
  Layout layout = Layout::Text;        // "layout"
  TimeForm time = TimeForm::Designed;  // "time"
  bool location = false;               // "location"
  bool repeats = false;                // "repeats"
};

ReadOptions<ConsoleOptions> readConsoleOptions(const OptionTable& table);

}  // namespace scrivane::detail
