// The registry: appender factories, configured appenders and loggers.
#include "registry.h"

#include <algorithm>

#include "binding.h"
#include "calls_in_flight.h"
#include "escape.h"
#include "levels.h"
#include "notice.h"
#include "outputs/builtin_outputs.h"
#include "outputs/console/console_sink.h"

namespace scrivane::detail {
namespace {

// A configured name or value as a report shows it: quoted, with what a
// terminal would act on escaped.
std::string inQuotes(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, Quoting::Literal, '"');
  out += '"';
  return out;
}

}  // namespace

Registry& Registry::instance() {
  static Registry* const registry = std::make_unique<Registry>().release();
  return *registry;
}

// How long a new configuration waits for calls under way before it closes
// the appenders it replaced: a call blocked longer (a hung disk) keeps them.
constexpr auto callsInFlightLimit = std::chrono::seconds(5);

Registry::Registry()
    : consoleAppender_(std::make_shared<ConsoleAppender>()),
      defaultLogger_(LoggerKey{}, "", Error, {consoleAppender_}) {
  // Named here, so that every output's units are linked into every program,
  // static linking included.
  for (const BuiltInOutput& output : builtInOutputs) {
    factories_.emplace(output.type, output.make);
  }
}

void Registry::registerAppender(std::string typeName, AppenderFactory factory) {
  const std::scoped_lock lock(mutex_);
  factories_.insert_or_assign(std::move(typeName), std::move(factory));
}

std::vector<std::string> Registry::appenderTypes() {
  const std::scoped_lock lock(mutex_);
  std::vector<std::string> types;
  for (const auto& [type, factory] : factories_) {
    if (factory) types.push_back(type);
  }
  return types;
}

std::vector<std::shared_ptr<LoggerAppender>> Registry::inUseLocked() {
  std::vector<std::shared_ptr<LoggerAppender>> all;
  const auto add = [&all](const std::vector<std::shared_ptr<LoggerAppender>>& appenders) {
    for (const auto& appender : appenders) {
      if (std::ranges::find(all, appender) == all.end()) all.push_back(appender);
    }
  };
  add(defaultLogger_.appenders);
  for (const auto& [name, logger] : loggers_) add(logger->appenders);
  for (const auto& [name, appender] : appenders_) add({appender});
  return all;
}

std::vector<std::shared_ptr<LoggerAppender>> Registry::allAppenders() {
  const std::scoped_lock lock(mutex_);
  std::vector<std::shared_ptr<LoggerAppender>> all = inUseLocked();
  all.insert(all.end(), retiring_.begin(), retiring_.end());
  return all;
}

void Registry::configure(const LoggersConfig& config) {
  // Factories run without the lock, so a slow one (a file on a hung disk)
  // stalls no other thread's lookups, and a factory may itself log. They
  // still run one at a time, as factories expect.
  const std::scoped_lock configuring(configuring_);
  std::map<std::string, std::shared_ptr<LoggerAppender>, std::less<>> made;
  for (const auto& [name, appenderConfig] : config.Appenders) {
    const AppenderFactory factory = factoryOf(appenderConfig.Type);
    std::shared_ptr<LoggerAppender> appender;
    if (factory) {
      appender = factory(appenderConfig);
    } else {
      // A record made in code is not checked as a file is: say what the
      // mistake became, once, where the appender is made.
      reportOnStandardError("appender " + inQuotes(name) + ": unknown type " +
                            inQuotes(appenderConfig.Type) + "; it writes to the console");
    }
    // An unknown type, or a factory that made nothing, is the console.
    made.insert_or_assign(name, appender ? std::move(appender) : consoleAppender_);
  }

  std::vector<std::unique_ptr<const Binding>> replaced;
  std::vector<std::shared_ptr<LoggerAppender>> before;
  std::vector<std::shared_ptr<LoggerAppender>> retired;  // held by no logger now
  {
    const std::scoped_lock lock(mutex_);
    before = inUseLocked();
    config_ = config;
    // Every appender of the call exists before any of its loggers.
    appenders_ = std::move(made);
    for (const auto& [category, logConfig] : config_.Categories) {
      if (!findLevel(logConfig.Level)) {
        reportOnStandardError("category " + inQuotes(category) + ": unknown level " +
                              inQuotes(logConfig.Level) + "; it logs nothing (the levels are " +
                              levelKeys() + ")");
      }
    }
    for (const auto& [name, logger] : loggers_) {
      Settings settings = settingsOf(name);
      replaced.push_back(logger->rebind(
          LoggerKey{}, settings.level,
          std::make_unique<const Binding>(std::move(settings.appenders), settings.rate,
                                          ringOf(name, settings.record))));
    }
    for (const auto& [category, logConfig] : config_.Categories) getLoggerLocked(category);
    const auto after = inUseLocked();
    for (auto& appender : before) {
      if (appender != consoleAppender_ && std::ranges::find(after, appender) == after.end()) {
        retired.push_back(std::move(appender));
      }
    }
    // Still Flush's and the crash handler's until they are closed.
    retiring_.insert(retiring_.end(), retired.begin(), retired.end());
  }

  // The appenders no logger holds now are flushed and closed once no call
  // that read them is still under way; until then a call may write to them.
  const bool callsEnded = waitForCallsInFlight(callsInFlightLimit);
  for (const auto& appender : retired) {
    appender->Flush();
    if (callsEnded) appender->Close();
  }
  {
    const std::scoped_lock lock(mutex_);
    for (const auto& appender : retired) {
      if (const auto found = std::ranges::find(retiring_, appender); found != retiring_.end()) {
        retiring_.erase(found);
      }
    }
  }
  if (!callsEnded) {
    reportOnStandardError("a new configuration: calls under way did not end within " +
                          std::to_string(callsInFlightLimit.count()) +
                          " seconds; the appenders it replaced were flushed and stay open");
    // A call still under way may read them: they are kept for good.
    const std::scoped_lock lock(mutex_);
    for (auto& binding : replaced) abandoned_.push_back(std::move(binding));
  }
}

AppenderFactory Registry::factoryOf(std::string_view typeName) {
  const std::scoped_lock lock(mutex_);
  const auto found = factories_.find(typeName);
  return found != factories_.end() ? found->second : AppenderFactory{};
}

Logger& Registry::getLogger(std::string_view name) {
  const std::scoped_lock lock(mutex_);
  return getLoggerLocked(name);
}

Logger& Registry::getLoggerLocked(std::string_view name) {
  if (const auto made = loggers_.find(name); made != loggers_.end()) {
    return *made->second;
  }
  if (config_.Categories.contains(name)) {
    Settings settings = settingsOf(name);
    return addLogger(name, settings.level, std::move(settings.appenders), settings.rate,
                     settings.record);
  }
  if (name == "default") return defaultLogger_;
  // A copy of "default" as it is now, its level set by SetLevel included,
  // recording to a ring of its own.
  const Logger& fallback = getLoggerLocked("default");
  return addLogger(name, fallback.level.load(std::memory_order_relaxed), fallback.appenders,
                   fallback.rate(), settingsOf("default").record);
}

void Registry::setLevel(std::string_view name, int64_t level) {
  const std::scoped_lock lock(mutex_);
  getLoggerLocked(name).setLevel(LoggerKey{}, level);
}

void Registry::writeRecorded() {
  std::vector<const Logger*> recording;
  {
    const std::scoped_lock lock(mutex_);
    for (const auto& [name, logger] : loggers_) recording.push_back(logger.get());
  }
  for (const Logger* logger : recording) logger->writeRecorded(LoggerKey{}, true);
}

std::shared_ptr<RecordRing> Registry::ringOf(std::string_view name, uint32_t slots) {
  if (slots == 0) return nullptr;
  slots = std::min(slots, record::maxRecordedCalls);
  auto found = rings_.find(name);
  if (found == rings_.end()) found = rings_.emplace(name, nullptr).first;
  if (!found->second || found->second->slots() != slots) {
    found->second = RecordRing::make(name, slots);
  }
  return found->second;
}

Registry::Settings Registry::settingsOf(std::string_view name) {
  const auto configured = config_.Categories.find(name);
  if (configured == config_.Categories.end()) {
    if (name == "default") return {Error, {consoleAppender_}, 0, 0};
    return settingsOf("default");
  }
  const LogConfig& config = configured->second;
  Settings settings{findLevel(config.Level).value_or(NoLog), {}, config.Rate, config.Record};
  for (const auto& appenderName : config.Appenders) {
    // A name this configuration does not give is left out.
    if (const auto found = appenders_.find(appenderName); found != appenders_.end()) {
      settings.appenders.push_back(found->second);
    }
  }
  if (settings.appenders.empty()) settings.appenders.push_back(consoleAppender_);
  return settings;
}

Logger& Registry::addLogger(std::string_view name, Level level,
                            std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate,
                            uint32_t record) {
  auto logger = std::make_unique<Logger>(LoggerKey{}, std::string(name), level,
                                         std::move(appenders), rate, ringOf(name, record));
  return *loggers_.emplace(name, std::move(logger)).first->second;
}

// The start-up steps run before main: the registry with its built-in
// factories exists from program load.
namespace {
[[maybe_unused]] const bool startedUp = (Registry::instance(), true);
}  // namespace

}  // namespace scrivane::detail
