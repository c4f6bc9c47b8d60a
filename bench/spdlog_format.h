// spdlog set to scrivane's line shape:
// "[YYYY-MM-DD HH:MM:SS] task : DEBUG - task running: 812".
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <string_view>

namespace bench {

// spdlog names its levels in lower case and takes its names at its own
// build, so the upper-case name comes from a flag of ours.
class UpperCaseLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names{"TRACE", "DEBUG",    "INFO", "WARN",
                                                           "ERROR", "CRITICAL", "OFF"};
    const auto level = static_cast<std::size_t>(msg.level);
    const std::string_view name = level < names.size() ? names[level] : "OFF";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperCaseLevel>();
  }
};

inline std::unique_ptr<spdlog::formatter> heartbeatFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperCaseLevel>('*').set_pattern("[%Y-%m-%d %H:%M:%S] %n : %^%*%$ - %v");
  return formatter;
}

}  // namespace bench
