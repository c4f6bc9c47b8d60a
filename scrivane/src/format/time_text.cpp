// One per-thread cache of the local time's second, and the forms made of it.
#include "format/time_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace scrivane::detail {
namespace {

// The texts of one second's local time, made once per second and thread.
struct LocalSecond {
  std::time_t second = 0;
  bool valid = false;
  char date[24] = {};  // "2026-12-21", then "T" or " ", then "09:00:00"
  std::size_t dateSize = 0;
  char offset[8] = {};  // "+01:00"
  char bsd[16] = {};    // "Dec 21 09:00:00"
  std::size_t bsdSize = 0;
};

std::size_t sizeOf(int printed) { return printed > 0 ? static_cast<std::size_t>(printed) : 0; }

const LocalSecond& localSecondOf(std::chrono::system_clock::time_point ts) {
  static constexpr std::array<std::string_view, 12> months{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local LocalSecond cache;
  // From the duration itself: converting a floored time point back to the
  // clock's nanoseconds would overflow near the clock's minimum.
  const auto second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(ts.time_since_epoch()).count());
  if (cache.valid && cache.second == second) return cache;
  std::tm local{};
  localtime_r(&second, &local);
  cache.dateSize = sizeOf(std::snprintf(
      cache.date, sizeof cache.date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  // Whole minutes: the form has no seconds for offsets of old local times.
  const long east = local.tm_gmtoff;
  const long minutes = (east < 0 ? -east : east) / 60;
  std::snprintf(cache.offset, sizeof cache.offset, "%c%02ld:%02ld", east < 0 ? '-' : '+',
                minutes / 60 % 100, minutes % 60);
  cache.bsdSize = sizeOf(std::snprintf(cache.bsd, sizeof cache.bsd, "%s %2d %02d:%02d:%02d",
                                       months[static_cast<std::size_t>(local.tm_mon) % 12].data(),
                                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  cache.second = second;
  cache.valid = true;
  return cache;
}

// ".123" or ".123456" for 3 or 6 digits, nothing for 0.
void appendFraction(std::string& out, std::chrono::system_clock::time_point ts, int digits) {
  if (digits <= 0) return;
  // From the duration alone: the seconds in the clock's nanoseconds would
  // overflow near the clock's minimum.
  const auto allMicros =
      std::chrono::floor<std::chrono::microseconds>(ts.time_since_epoch()).count();
  auto micros = (allMicros % 1'000'000 + 1'000'000) % 1'000'000;
  char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
  for (int i = 6; i > 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
  out.append(fraction, static_cast<std::size_t>(1 + std::min(digits, 6)));
}

}  // namespace

void appendTextTime(std::string& out, std::chrono::system_clock::time_point ts, int digits) {
  const LocalSecond& local = localSecondOf(ts);
  out.append(local.date, local.dateSize);
  appendFraction(out, ts, digits);
}

void appendRfc3339Time(std::string& out, std::chrono::system_clock::time_point ts, int digits) {
  const LocalSecond& local = localSecondOf(ts);
  const std::size_t start = out.size();
  out.append(local.date, local.dateSize);
  // Between the date and the time, whatever the year's width.
  if (local.dateSize >= 9) out[start + local.dateSize - 9] = 'T';
  appendFraction(out, ts, digits);
  out += local.offset;
}

void appendBsdTime(std::string& out, std::chrono::system_clock::time_point ts) {
  const LocalSecond& local = localSecondOf(ts);
  out.append(local.bsd, local.bsdSize);
}

}  // namespace scrivane::detail
