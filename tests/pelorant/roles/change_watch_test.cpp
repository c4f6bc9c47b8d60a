// The master's wait for a change.
#include "roles/change_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.h"

namespace pd = pelorant::detail;
using namespace std::chrono_literals;

// A wait starts with a few quick looks and then sleeps until the directory
// changes: an idle wait wakes a bounded few times, and a change made once
// the looks are over still ends the wait.
TEST(ChangeWatch, SleepsUntilTheDirectoryChangesAfterItsFirstLooks) {
  const testing_support::TempDir dir("watch");
  pd::ChangeWatch watch(dir.path().string());
  int idleWakes = 0;
  const auto idleUntil = std::chrono::steady_clock::now() + 200ms;
  while (watch.wait(idleUntil) != pd::ChangeWatch::Woke::Deadline) ++idleWakes;
  EXPECT_LT(idleWakes, 50);

  std::jthread writer([&] {
    std::this_thread::sleep_for(50ms);
    testing_support::writeFile(dir.path() / "record", "new");
  });
  const auto limit = std::chrono::steady_clock::now() + 20s;
  int wakes = 0;
  auto woke = pd::ChangeWatch::Woke::Changed;
  while (!std::filesystem::exists(dir.path() / "record") &&
         woke != pd::ChangeWatch::Woke::Deadline) {
    woke = watch.wait(limit);
    ++wakes;
  }
  // Without the watch it would sleep until the deadline.
  EXPECT_NE(woke, pd::ChangeWatch::Woke::Deadline);
  EXPECT_LT(wakes, 50);
}
