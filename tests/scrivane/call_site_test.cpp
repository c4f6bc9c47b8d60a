// The place of a call: known for a call whose first item is a literal text
// and for a {} call, written by an appender whose option "location" is on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "format/layout.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"

namespace {

std::string place(const scrivane::LogEvent& event) {
  return std::string(event.Where.file_name()) + ":" + std::to_string(event.Where.line());
}

}  // namespace

TEST(CallSite, ALiteralFirstItemOrATemplateKnowsTheCallersLine) {
  const auto appender = testing_support::recordCategory("site.calls");
  auto& log = scrivane::GetLogger("site.calls");
  char buffer[] = "a buffer";
  const std::string text = "a string";
  std::vector<unsigned> lines;
  // clang-format off
  log.Error("e", 1);             lines.push_back(__LINE__);
  log.Warn("%d of %d", 3, 4);    lines.push_back(__LINE__);
  log.Info("i");                 lines.push_back(__LINE__);
  log.Debug(buffer);             lines.push_back(__LINE__);
  log.TraceFmt("{} of {}", 3, 4); lines.push_back(__LINE__);
  log.InfoFmt("none");           lines.push_back(__LINE__);
  // Not known: a first item that is not a literal.
  log.Info(text);                lines.push_back(0);
  log.Info(42, "x");             lines.push_back(0);
  // clang-format on
  const auto events = appender->events();
  ASSERT_EQ(events.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Where.line(), lines[i]);
    if (lines[i] != 0) {
      EXPECT_TRUE(std::string_view(events[i].Where.file_name()).ends_with("call_site_test.cpp"))
          << events[i].Where.file_name();
    }
  }
  // The items are those of the call: the literal is the first.
  EXPECT_EQ(*events[0].Data[0].text(), "e");
  EXPECT_EQ(*events[3].Data[0].text(), "a buffer");
}

TEST(CallSite, TheOptionWritesItInEveryLayout) {
  const auto appender = testing_support::recordCategory("site.lines");
  scrivane::GetLogger("site.lines").Info("here", scrivane::Field("n", 1));
  scrivane::GetLogger("site.lines").Info(std::string("unknown place"));
  const auto events = appender->events();
  ASSERT_EQ(events.size(), 2U);
  using scrivane::detail::Layout;
  using scrivane::detail::LineForm;
  using scrivane::detail::TimeForm;
  const auto line = [](const scrivane::LogEvent& event, LineForm form) {
    std::string out;
    scrivane::detail::appendLine(out, event, form);
    return out;
  };
  const std::string text = line(events[0], LineForm(Layout::Text, TimeForm::Designed, true));
  EXPECT_TRUE(text.ends_with(" - here n=1 location=" + place(events[0]) + "\n")) << text;
  EXPECT_EQ(line(events[0], Layout::Text).find("location"), std::string::npos);
  EXPECT_EQ(line(events[1], LineForm(Layout::Text, TimeForm::Designed, true)).find("location"),
            std::string::npos);
  const auto json =
      nlohmann::json::parse(line(events[0], LineForm(Layout::Json, TimeForm::Designed, true)));
  EXPECT_EQ(json["location"], place(events[0]));
  EXPECT_FALSE(nlohmann::json::parse(line(events[0], Layout::Json)).contains("location"));
}
