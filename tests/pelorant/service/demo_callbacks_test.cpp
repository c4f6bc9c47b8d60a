// The demo's stop callback, compiled from the demo's own source: in the
// program itself it never runs, since the start callback never returns.
#include <gtest/gtest.h>

#include "support/capture.h"

// Renamed because the test program has a main of its own; the include also puts the demo's start
// and stop within direct reach of the test below.
#define main demoMain
#include "../../../demo/main.cpp"
#undef main

namespace {

std::string stopOutput(pelorant::Pelorant* g) {
  return testing_support::captureStdout([&] { stop(g); });
}

}  // namespace

TEST(DemoStop, ReportsWhatItFinds) {
  scrivane::LoggersConfig config;
  config.Appenders["flog"] = {"console", {}};
  config.Categories["default"] = {"debug", {"flog"}};
  scrivane::Configure(config);
  auto g = pelorant::NewPelorant(start, stop);

  // Cuts each message out between " - " and the colour reset that ends its line. A message that
  // itself held " - " would yield an extra entry, since the search resumes just past the last
  // match.
  const auto messages = [](const std::string& out) {
    std::vector<std::string> found;
    for (auto at = out.find(" - "); at != std::string::npos; at = out.find(" - ", at + 1)) {
      found.push_back(out.substr(at + 3, out.find("\x1b[0m\n", at) - at - 3));
    }
    return found;
  };
  EXPECT_EQ(messages(stopOutput(nullptr)),
            (std::vector<std::string>{"called stop", "Daemon is nil"}));
  EXPECT_EQ(messages(stopOutput(g.get())),
            (std::vector<std::string>{"called stop", "task is nil"}));
  g->Running = pelorant::Process{{"/bin/true", {"/bin/true"}, {}}, 1};
  EXPECT_EQ(messages(stopOutput(g.get())), std::vector<std::string>{"called stop"});
  // Checked on the raw output, since messages() drops the category and level before " - ".
  EXPECT_NE(stopOutput(nullptr).find("] task : DEBUG - called stop\x1b[0m\n"), std::string::npos);
}
