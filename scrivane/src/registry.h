// The library's state: appender factories, configured appenders, loggers
// and the configuration last applied, which replaces the one before whole. One lock guards it, so
// several threads may configure and look up loggers at once; logging itself takes no lock, and no
// factory runs under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "levels.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

class Registry {
 public:
  // Never destroyed: loggers stay usable from static destructors and from
  // threads that still run while the process exits.
  static Registry& instance();

  void configure(const LoggersConfig& config);
  Logger& getLogger(std::string_view name);
  void setLevel(std::string_view name, int64_t level);
  // Writes what every recording category holds and has not written (the
  // crash handler's), skipping a ring another thread holds.
  void writeRecorded();
  void registerAppender(std::string typeName, AppenderFactory factory);
  // The type names that have a factory, in order.
  std::vector<std::string> appenderTypes();
  // Every appender a logger or the configuration holds, and those a new
  // configuration has yet to close, each once.
  std::vector<std::shared_ptr<LoggerAppender>> allAppenders();

  Registry();

 private:
  // A logger's level, appenders and rate under the configuration applied.
  struct Settings {
    Level level;
    std::vector<std::shared_ptr<LoggerAppender>> appenders;
    uint64_t rate;
    uint32_t record;
  };

  AppenderFactory factoryOf(std::string_view typeName);
  Logger& getLoggerLocked(std::string_view name);
  Settings settingsOf(std::string_view name);
  std::vector<std::shared_ptr<LoggerAppender>> inUseLocked();
  // Makes a logger and keeps it in loggerMap.
  Logger& addLogger(std::string_view name, Level level,
                    std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate = 0,
                    uint32_t record = 0);
  // The ring of a category recording `slots` calls: the one it has while
  // the number stays, so a new configuration keeps what was recorded.
  std::shared_ptr<RecordRing> ringOf(std::string_view name, uint32_t slots);

  std::mutex mutex_;
  // Held through a whole Configure call; recursive, so that a factory may
  // itself configure.
  std::recursive_mutex configuring_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::map<std::string, AppenderFactory, std::less<>> factories_;
  std::map<std::string, std::shared_ptr<LoggerAppender>, std::less<>> appenders_;
  // Replaced by a configuration that is still waiting to close them.
  std::vector<std::shared_ptr<LoggerAppender>> retiring_;
  // Replaced while a call that may read them did not end in time.
  std::vector<std::unique_ptr<const Binding>> abandoned_;
  std::map<std::string, std::shared_ptr<RecordRing>, std::less<>> rings_;
  LoggersConfig config_;
  const std::shared_ptr<LoggerAppender> consoleAppender_;
  Logger defaultLogger_;
};

}  // namespace scrivane::detail
