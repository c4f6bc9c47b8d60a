// The PID file's path and content rules, and the argument hand-over.
#include "platform.h"

#include <gtest/gtest.h>

#include "support/service.h"

namespace pd = pelorant::detail;

TEST(PidFile, PathBesideTheExecutable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/srv/bin/worker", "/srv/bin/worker.pid"},
      {"/srv/bin/worker.bin", "/srv/bin/worker.pid"},
      {"/srv/bin/app.beta.run", "/srv/bin/app.beta.pid"},
      {"/srv/app.d/worker", "/srv/app.d/worker.pid"},
      {"/srv/bin/.worker", "/srv/bin/.pid"},
      {"", ".pid"},
  };
  for (const auto& [executable, pidFile] : cases) {
    SCOPED_TRACE(executable);
    EXPECT_EQ(pd::pidFilePathFor(executable), pidFile);
  }
}

TEST(PidFile, ContentIsASignedDecimalOrNothing) {
  const std::vector<std::pair<std::string, int64_t>> cases{
      {"4242", 4242},      {"-7", -7},          {"+5", 5},
      {"0", 0},            {"", 0},             {"4242\n", 0},
      {" 5", 0},           {"5 ", 0},           {"5x", 0},
      {"x", 0},            {"+-5", 0},          {"--5", 0},
      {"9223372036854775807", INT64_MAX},       {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},      {"4294967296", 4294967296},
      {std::string("12\0", 3), 0},
  };
  for (const auto& [content, pid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(content));
    EXPECT_EQ(pd::parsePid(content), pid);
  }
}

TEST(PidFile, ReaderCopesWithAnyFile) {
  testing_support::ServiceCopy copy("/bin/true", "svc");
  const auto path = copy.dir() / "p.pid";
  EXPECT_EQ(pd::readPidFile((copy.dir() / "missing.pid").string()), 0);
  testing_support::writeFile(path, "1234");
  EXPECT_EQ(pd::readPidFile(path.string()), 1234);
  testing_support::writeFile(path, std::string(10 << 20, '7'));
  EXPECT_EQ(pd::readPidFile(path.string()), 0);
  EXPECT_EQ(pd::readPidFile(copy.dir().string()), 0);  // a directory
}

TEST(Arguments, JoinedAndSplitWithoutEscaping) {
  struct Case {
    std::vector<std::string> arguments;
    std::string joined;
    std::vector<std::string> split;
  };
  // Joining loses information: {"a;b"} comes back as two arguments, and {""} joins to the same
  // empty text as {}, so it comes back as none. Two empty arguments do survive, as ";".
  const std::vector<Case> cases{
      {{}, "", {}},
      {{""}, "", {}},
      {{"", ""}, ";", {"", ""}},
      {{"a;b"}, "a;b", {"a", "b"}},
      {{"x", "-s", "quit"}, "x;-s;quit", {"x", "-s", "quit"}},
      {{"-s", ""}, "-s;", {"-s", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(pd::joinArguments(c.arguments), c.joined);
    EXPECT_EQ(pd::splitArguments(c.joined), c.split);
  }
}
