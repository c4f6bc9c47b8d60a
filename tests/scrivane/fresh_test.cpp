// The library before any configuration: this binary never calls Configure.
#include <gtest/gtest.h>

#include "scrivane/scrivane.h"
#include "support/capture.h"

TEST(Unconfigured, DefaultLoggerIsBuiltInAtErrorOnTheConsole) {
  auto& fallback = scrivane::GetLogger("default");
  EXPECT_EQ(&fallback, &scrivane::GetLogger("default"));
  EXPECT_EQ(fallback.category, "");
  EXPECT_EQ(fallback.level, scrivane::Error);
  ASSERT_EQ(fallback.appenders.size(), 1U);
  EXPECT_EQ(fallback.appenders[0]->GetName(), "console");

  auto& x = scrivane::GetLogger("x");
  EXPECT_EQ(x.category, "x");
  EXPECT_EQ(x.level, scrivane::Error);
  EXPECT_EQ(x.appenders, fallback.appenders);

  const std::string out = testing_support::captureStdout([&] {
    x.Debug("dropped");
    x.Info("dropped");
    x.Error("kept");
    fallback.Error("blank category");
  });
  EXPECT_NE(out.find("] x : ERROR - kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("]  : ERROR - blank category\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}
