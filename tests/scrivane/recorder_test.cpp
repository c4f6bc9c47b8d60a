// The flight recorder: a recording category keeps its last calls at every
// level and writes the ones it did not write before an Error; a region a
// supervisor shares is read back with every byte in doubt.
#include "scrivane/recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "format/text_line.h"
#include "record/record_codec.h"
#include "record/record_layout.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"

namespace {

namespace record = scrivane::detail::record;

// The bodies of the events, without their time.
std::vector<std::string> bodiesOf(const std::vector<scrivane::LogEvent>& events) {
  std::vector<std::string> bodies;
  for (const auto& event : events) {
    std::string line;
    scrivane::detail::appendLineBody(line, event, false);
    bodies.push_back(line);
  }
  return bodies;
}

// A category "rec" at `level` keeping `kept` calls, to a recording appender.
std::shared_ptr<testing_support::RecordingAppender> recording(const std::string& level,
                                                              uint32_t kept) {
  auto appender = std::make_shared<testing_support::RecordingAppender>();
  // Each call registers the same type name again with an appender of its own. The Configure below
  // therefore gets the newest appender, while an earlier one stays readable through the pointer
  // returned for it.
  scrivane::RegistAppender("recording.rec",
                           [appender](const scrivane::LogAppenderConfig&) { return appender; });
  scrivane::LoggersConfig config;
  config.Appenders["rec"] = {"recording.rec", {}};
  // `kept` is the number of calls the category's ring holds. At level "info" a Debug or Trace call
  // is not written when it is made, so it reaches the appender only if it is still in the ring
  // when an Error comes.
  config.Categories["rec"] = {level, {"rec"}, 0, kept};
  scrivane::Configure(config);
  return appender;
}

}  // namespace

// The ring has 3 places and four calls come before the first error, so calls 2, 3 and 4 remain and
// call 1 is gone. Call 3 takes a place although it was written at once: if it did not, call 1
// would still be there and would be written too. The error must also not push out call 2 before
// the ring is written.
TEST(Recorder, AnErrorWritesTheLastCallsNotWrittenFirstInOrderOnce) {
  const auto appender = recording("info", 3);
  auto& log = scrivane::GetLogger("rec");
  log.Debug("dropped %d", 1);  // pushed out of the ring by the later ones
  log.Trace("kept %d", 2);
  log.Info("written %d", 3);  // written at once, not again
  log.Debug("kept %d", 4);
  log.Error("failed");
  log.Debug("kept %d", 5);
  log.Error("failed again");  // what the first error wrote is not repeated
  // Call 3 comes first because it went out when it was made, while calls 2 and 4 had to wait for
  // the error. Only lines that come out of the ring carry recorded=true.
  EXPECT_EQ(bodiesOf(appender->events()), (std::vector<std::string>{
                                              "rec : INFO - written 3",
                                              "rec : TRACE - kept 2 recorded=true",
                                              "rec : DEBUG - kept 4 recorded=true",
                                              "rec : ERROR - failed",
                                              "rec : DEBUG - kept 5 recorded=true",
                                              "rec : ERROR - failed again",
                                          }));
}

// One ring has to live through a second Configure and a SetLevel, with the logger reference taken
// before both still in use. The recorded lines go to the appender in force when the error comes,
// not to the one in force when they were made.
TEST(Recorder, WhatARecordingCategoryKeepsSurvivesSetLevelAndTheSameRecordConfiguredAgain) {
  const auto first = recording("info", 4);
  auto& log = scrivane::GetLogger("rec");
  log.Debug("before %s", "configure");
  const auto second = recording("info", 4);  // the same "record": the same ring
  log.Debug("before %s", "set level");
  scrivane::SetLevel("rec", scrivane::Warn);  // still recording below it
  // Info would be written at once under the configured "info". After SetLevel to Warn it is only
  // kept, so it shows up with recorded=true.
  log.Info("after set level");
  log.Error("failed", scrivane::Field("code", 7));
  // The first appender stays empty: its only call was a Debug, and by the time of the error the
  // second appender had taken its place.
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(bodiesOf(second->events()), (std::vector<std::string>{
                                            "rec : DEBUG - before configure recorded=true",
                                            "rec : DEBUG - before set level recorded=true",
                                            "rec : INFO - after set level recorded=true",
                                            "rec : ERROR - failed code=7",
                                        }));
}

TEST(Recorder, ALongCallIsKeptUpToItsSlotWithoutCuttingACharacter) {
  const auto appender = recording("info", 2);
  auto& log = scrivane::GetLogger("rec");
  // Two-byte characters from an odd start: the slot's end falls inside one.
  std::string wide = "x";
  for (int i = 0; i < 400; ++i) wide += "\xc3\xa9";
  log.Debug(wide);
  log.Error("failed");
  const auto events = appender->events();
  // One recorded line and the error itself.
  ASSERT_EQ(events.size(), 2U);
  std::string kept;
  scrivane::detail::appendLineBody(kept, events[0], false);
  const std::string prefix = "rec : DEBUG - ";
  const std::string suffix = " recorded=true";
  // The lengths subtracted below are unsigned, so the test stops here if the line lacks the prefix
  // or the suffix.
  ASSERT_TRUE(kept.starts_with(prefix) && kept.ends_with(suffix)) << kept;
  const std::string text = kept.substr(prefix.size(), kept.size() - prefix.size() - suffix.size());
  // The slot holds the text's tag and length, then as much of it as fits.
  const std::size_t room = record::textBytes - 3;
  // One byte for the "x", then as many whole two-byte characters as fit. The integer division
  // drops a half character: with a room of 10 it would be 1 + 9 / 2 * 2 = 9 bytes, leaving the
  // last byte unused.
  EXPECT_EQ(text, wide.substr(0, 1 + (room - 1) / 2 * 2));
}

namespace {
struct Shown {
  // The type can be turned into text only through this operator, which makes it the test's example
  // of an item that is neither a number, a string nor a field.
  friend std::ostream& operator<<(std::ostream& os, const Shown&) { return os << "shown <x>"; }
};
}  // namespace

// Items of every kind, kept as they are and formatted when written, give
// the line the same calls give when written at once.
TEST(Recorder, ARecordedCallIsWrittenAsItWouldHaveBeenAtTheCall) {
  auto appender = std::make_shared<testing_support::RecordingAppender>();
  scrivane::RegistAppender("recording.kinds",
                           [appender](const scrivane::LogAppenderConfig&) { return appender; });
  scrivane::LoggersConfig config;
  config.Appenders["rec"] = {"recording.kinds", {}};
  // Both categories write to the same appender. "rec" holds back its Debug calls in 16 places,
  // more than the five calls made, so none is pushed out; "now" passes them on as they are made
  // and supplies the expected lines.
  config.Categories["rec"] = {"info", {"rec"}, 0, 16};
  config.Categories["now"] = {"trace", {"rec"}};
  scrivane::Configure(config);
  const auto calls = [](scrivane::Logger& log) {
    log.Debug("%d of %s at %.2f%%", -3, std::string("six"), 0.5);
    // The first number is the largest unsigned 64-bit value, which no signed 64-bit integer can
    // hold, so a ring that stored it as signed would show a different line.
    log.Debug("plain", 18446744073709551615ULL, true, 2.25);
    log.Debug(std::make_error_code(std::errc::no_such_file_or_directory), scrivane::Signal{9});
    log.Debug(Shown{}, scrivane::Field("status", 200), scrivane::Field("who", "a b"),
              scrivane::Field("ok", false));
    log.DebugFmt("{} and {:>4}", 1, "x");
  };
  // "now" has to go first: the comparison below takes bodies 0 to 4 as its lines and 5 to 9 as
  // those of "rec".
  calls(scrivane::GetLogger("now"));
  calls(scrivane::GetLogger("rec"));
  scrivane::GetLogger("rec").Error("failed");
  const auto bodies = bodiesOf(appender->events());
  // Five lines written at once, the same five from the ring, and the error.
  ASSERT_EQ(bodies.size(), 11U);
  for (std::size_t i = 0; i < 5; ++i) {
    std::string expected = bodies[i];
    // Both category names are three letters long, so exchanging the first three characters is
    // enough to make the lines comparable.
    expected.replace(0, 3, "rec");
    EXPECT_EQ(bodies[5 + i], expected + " recorded=true");
  }
}

namespace {

// A region as a process leaves it: one ring "app" of `slots`, with the
// calls "line 1" .. "line N" in order, none written by the process.
struct Region {
  // The bytes start as zeros, which is also how a region looks when nothing was ever recorded in
  // it.
  std::vector<std::byte> bytes = std::vector<std::byte>(scrivane::RecordRegionBytes);

  record::RegionHeader& header() { return *reinterpret_cast<record::RegionHeader*>(bytes.data()); }
  record::Slot& slot(std::size_t i) {
    return reinterpret_cast<record::Slot*>(bytes.data() + record::headerBytes)[i];
  }
  void addRing(const char* category, uint32_t first, uint32_t slots) {
    // The count is raised after its old value has picked the entry, so rings fill the table from
    // the front.
    auto& entry = header().ring[header().rings++];
    std::strncpy(entry.category, category, sizeof entry.category);
    entry.firstSlot = first;
    entry.slots = slots;
  }
  void put(uint32_t first, uint32_t slots, uint64_t sequence, std::string_view text,
           int64_t ns = 0) {
    put(first, slots, sequence, {scrivane::Item(std::string(text))}, ns);
  }
  // Places a call the way a ring does. A time of 0 means that none was given, and the sequence
  // times 1000 is used instead, so by default times rise along with the sequence.
  void put(uint32_t first, uint32_t slots, uint64_t sequence,
           const std::vector<scrivane::Item>& items, int64_t ns = 0) {
    // Sequences start at 1, since 0 marks an empty slot. In a ring of 4 starting at slot 0,
    // sequence 6 lands in slot (6 - 1) % 4 = 1 and replaces sequence 2.
    auto& s = slot(first + (sequence - 1) % slots);
    s.sequence = sequence;
    s.nanoseconds = ns != 0 ? ns : static_cast<int64_t>(sequence) * 1000;
    s.level = 4;
    s.written = 0;
    s.length = static_cast<uint16_t>(scrivane::detail::RecordCodec::encode(items, s.text));
  }
  Region(uint32_t slots, uint64_t calls) {
    header().magic = record::regionMagic;
    addRing("app", 0, slots);
    for (uint64_t n = 1; n <= calls; ++n) put(0, slots, n, "line " + std::to_string(n));
  }
};

std::vector<std::string> textsOf(const scrivane::RecordedLines& read) {
  std::vector<std::string> texts;
  for (const auto& line : read.Lines) texts.push_back(line.Category + ": " + line.Text);
  return texts;
}

}  // namespace

TEST(RecordRegion, WhatAProcessWroteIsReadInOrderAndGarbageSpoilsOnlyItsOwnLines) {
  struct Case {
    const char* name;
    std::function<void(Region&)> spoil;
    std::vector<std::string> lines;
    std::size_t refused;
  };
  // Six calls in four slots leave sequence 5 in slot 0, 6 in slot 1, 3 in slot 2 and 4 in slot 3.
  // The cases below pick their slot by this layout.
  const std::vector<std::string> whole = {"app: line 3", "app: line 4", "app: line 5",
                                          "app: line 6"};
  const std::vector<Case> cases = {
      {"as written", [](Region&) {}, whole, 0},
      {"never recorded", [](Region& r) { r.bytes.assign(r.bytes.size(), std::byte{0}); }, {}, 0},
      {"another magic", [](Region& r) { r.header().magic = 1; }, {}, 1},
      {"a slot cut short by the end",
       [](Region& r) { r.slot(2).sequence = 0; },
       {"app: line 4", "app: line 5", "app: line 6"},
       0},
      {"written by the process itself",
       [](Region& r) { r.slot(3).written = 1; },
       {"app: line 3", "app: line 5", "app: line 6"},
       0},
      {"a number the process made up, in its slot",
       [](Region& r) { r.slot(0).sequence = 1; },
       {"app: line 5", "app: line 3", "app: line 4", "app: line 6"},
       0},
      {"a sequence that lands elsewhere",
       [](Region& r) { r.slot(1).sequence = 7; },
       {"app: line 3", "app: line 4", "app: line 5"},
       1},
      {"a level out of range",
       [](Region& r) { r.slot(1).level = 9; },
       {"app: line 3", "app: line 4", "app: line 5"},
       1},
      {"a length beyond the slot",
       [](Region& r) { r.slot(1).length = 60000; },
       {"app: line 3", "app: line 4", "app: line 5"},
       1},
      {"text that is not UTF-8",
       [](Region& r) { r.slot(1).text[0] = '\xff'; },
       {"app: line 3", "app: line 4", "app: line 5"},
       1},
      {"a category without its end",
       [](Region& r) { std::memset(r.header().ring[0].category, 'a', record::categoryBytes); },
       {},
       1},
      {"a ring beyond the region",
       [](Region& r) { r.header().ring[0].firstSlot = 0xFFFFFFF0; },
       {},
       1},
      {"a template that would make megabytes",
       [](Region& r) {
         r.put(0, 4, 5, {scrivane::Item("%1000000d"), scrivane::Item(1)});
       },
       {"app: line 3", "app: line 4", "app: line 6"},
       1},
      {"a width taken from a value",
       [](Region& r) {
         r.put(0, 4, 5, {scrivane::Item("%*d"), scrivane::Item(999999), scrivane::Item(1)});
       },
       {"app: line 3", "app: line 4", "app: line 6"},
       1},
      {"a template of its own, formatted",
       [](Region& r) {
         // The width of 5 puts three spaces before 42. With the space after "app:" that makes the
         // four in the expected line.
         r.put(0, 4, 5, {scrivane::Item("%5d|%.2f"), scrivane::Item(42), scrivane::Item(0.5)});
       },
       {"app: line 3", "app: line 4", "app:    42|0.50", "app: line 6"},
       0},
      {"a ring of no slots", [](Region& r) { r.header().ring[0].slots = 0; }, {}, 1},
      // The table's other entries are empty: each is refused as well.
      {"rings beyond the table", [](Region& r) { r.header().rings = 1000; }, whole,
       record::maxRings},
      {"a second ring over the first", [](Region& r) { r.addRing("other", 2, 2); }, whole, 1},
      {"a second ring, merged by time",
       [](Region& r) {
         r.addRing("other", 4, 2);
         r.put(4, 2, 1, "early", 3500);
         r.put(4, 2, 2, "late", 99000);
       },
       {"app: line 3", "other: early", "app: line 4", "app: line 5", "app: line 6", "other: late"},
       0},
  };
  for (const Case& c : cases) {
    // A new region for each case, so that one case's damage does not reach the next.
    Region region(4, 6);
    c.spoil(region);
    const auto read = scrivane::ReadRecordRegion(region.bytes);
    EXPECT_EQ(textsOf(read), c.lines) << c.name;
    EXPECT_EQ(read.Refused, c.refused) << c.name;
  }
}

// However the slots were filled, a region makes at most its own size in
// lines: the newest are kept, the oldest counted.
TEST(RecordRegion, WhatARegionMakesInAllIsBounded) {
  constexpr uint32_t slots = 1100;
  Region region(slots, 0);
  for (uint32_t n = 1; n <= slots; ++n) {
    // Four fields of width 999 make 3996 bytes from a short template and four small numbers. The
    // last field ends in n, which lets the checks below tell which lines were kept.
    region.put(0, slots, n,
               {scrivane::Item("%999d%999d%999d%999d"), scrivane::Item(1), scrivane::Item(2),
                scrivane::Item(3), scrivane::Item(static_cast<int>(n))});
  }
  const auto read = scrivane::ReadRecordRegion(region.bytes);
  // 3996 bytes a line: 1049 of them fit in 4 MiB.
  ASSERT_EQ(read.Lines.size(), 1049U);
  // 1100 - 1049 leaves 51 lines counted as refused.
  EXPECT_EQ(read.Refused, slots - 1049);
  // On failure this prints the length rather than nearly 4000 characters of mostly padding.
  EXPECT_TRUE(read.Lines.back().Text.ends_with(" 1100")) << read.Lines.back().Text.size();
  // With 1 to 51 given up, 52 is the oldest line left.
  EXPECT_TRUE(read.Lines.front().Text.ends_with(" 52"));
}
