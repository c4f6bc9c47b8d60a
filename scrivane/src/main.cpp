/*
 * Ties log categories to loggers and loggers to appenders through one process-wide registry, built
 * during static initialisation or at first use, whichever comes first. Configure makes appenders
 * through the registered factories, stores them by name and then sees that each configured
 * category has a logger; GetLogger returns a logger already made or makes one, falling back to the
 * "default" category. A factory must be registered before the Configure call that names its type,
 * as a later registration changes no appender already made.
 */
#include <algorithm>
#include <cctype>

#include "console.h"
#include "file.h"
#include "server_appenders.h"
#include "levels.h"
#include "registry.h"

namespace scrivane {

ItemList::ItemList(std::initializer_list<Item> items) {
  if (items.size() <= inlineCapacity) {
    auto& inlined = storage_.emplace<Inline>();
    for (const Item& item : items) inlined.emplace(item);
  } else {
    storage_ = std::vector<Item>(items);
  }
}

std::span<const Item> ItemList::items() const {
  if (const auto* inlined = std::get_if<Inline>(&storage_)) {
    return inlined->items();
  }
  return std::get<std::vector<Item>>(storage_);
}

Logger::Logger(detail::LoggerKey, std::string category, int64_t level,
               std::vector<std::shared_ptr<LoggerAppender>> appenders)
    : category(std::move(category)),
      level(level),
      appenders(std::move(appenders)) {}

void Logger::dispatch(const LogEvent& event) const {
  for (const auto& appender : appenders) appender->Append(event);
}

void Configure(const LoggersConfig& config) {
  detail::Registry::instance().configure(config);
}

Logger& GetLogger(std::string_view name) {
  return detail::Registry::instance().getLogger(name);
}

void RegistAppender(std::string typeName, AppenderFactory appenderCreatCb) {
  detail::Registry::instance().registAppender(std::move(typeName),
                                              std::move(appenderCreatCb));
}

namespace detail {

std::optional<int64_t> findLevel(std::string_view name) {
  const auto matches = [name](const LevelName& level) {
    return std::ranges::equal(name, level.key, [](char a, char b) {
      // A char may be negative, which tolower does not accept, hence the cast; the key is compared
      // as it stands.
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  const auto* found = std::ranges::find_if(logLevelMap, matches);
  if (found == logLevelMap.end()) return std::nullopt;
  return found->number;
}

int64_t levelFromName(std::string_view name) { return findLevel(name).value_or(NoLog); }

std::string levelKeys() {
  std::string keys;
  for (const auto& level : logLevelMap) {
    if (!keys.empty()) keys += ", ";
    keys += level.key;
  }
  return keys;
}

std::string_view getLogLevelStr(int64_t level) {
  const auto* found = std::ranges::find(logLevelMap, level, &LevelName::number);
  return found != logLevelMap.end() ? found->name : "Unknown";
}

// The object is never destroyed, so code that logs from a static destructor still finds it. Its
// creation runs once even when several threads call first.
Registry& Registry::instance() {
  static Registry* const registry = std::make_unique<Registry>().release();
  return *registry;
}

// defaultLogger_ is built from consoleAppender_, so the class must declare consoleAppender_ first:
// members are initialised in declaration order.
Registry::Registry()
    : consoleAppender_(std::make_shared<ConsoleAppender>()),
      defaultLogger_(LoggerKey{}, "", Error, {consoleAppender_}) {
  // The built-in factories are named here, so that their units are linked
  // into every program, static linking included.
  appenderFactoryMap_.emplace("console", makeConsoleAppender);
  appenderFactoryMap_.emplace("file", makeFileAppender);
  appenderFactoryMap_.emplace("journal", makeJournalAppender);
  appenderFactoryMap_.emplace("syslog", makeSyslogAppender);
}

void Registry::registAppender(std::string typeName, AppenderFactory factory) {
  const std::scoped_lock lock(mutex_);
  appenderFactoryMap_.insert_or_assign(std::move(typeName), std::move(factory));
}

std::vector<std::string> Registry::appenderTypes() {
  const std::scoped_lock lock(mutex_);
  std::vector<std::string> types;
  for (const auto& [type, factory] : appenderFactoryMap_) {
    // A type registered with an empty factory is not listed; configure gives the console for it.
    if (factory) types.push_back(type);
  }
  return types;
}

void Registry::configure(const LoggersConfig& config) {
  // Factories run without the lock, so a slow one (a file on a hung disk)
  // stalls no other thread's lookups, and a factory may itself log. They
  // still run one at a time, as factories expect.
  const std::scoped_lock configuring(configuring_);
  // Kept apart from appenders_, so a factory that throws leaves the stored configuration and
  // appenders as they were.
  std::map<std::string, std::shared_ptr<LoggerAppender>, std::less<>> made;
  for (const auto& [name, appenderConfig] : config.Appenders) {
    const AppenderFactory factory = factoryOf(appenderConfig.Type);
    std::shared_ptr<LoggerAppender> appender;
    if (factory) appender = factory(appenderConfig);
    // An unknown type, or a factory that made nothing, is the console.
    made.insert_or_assign(name, appender ? std::move(appender) : consoleAppender_);
  }
  const std::scoped_lock lock(mutex_);
  // The configuration is replaced whole, while appenders_ keeps names from earlier calls unless
  // this one gives them again.
  loggerConfig_ = config;
  // Every appender of the call exists before any of its loggers.
  for (auto& [name, appender] : made) appenders_.insert_or_assign(name, std::move(appender));
  for (const auto& [category, logConfig] : loggerConfig_.Categories) {
    // A category whose logger already exists keeps that logger, with the level and appenders it
    // had.
    getLoggerLocked(category);
  }
}

// Returns a copy, so the caller can run the factory after mutex_ is released.
AppenderFactory Registry::factoryOf(std::string_view typeName) {
  const std::scoped_lock lock(mutex_);
  const auto found = appenderFactoryMap_.find(typeName);
  return found != appenderFactoryMap_.end() ? found->second : AppenderFactory{};
}

Logger& Registry::getLogger(std::string_view name) {
  const std::scoped_lock lock(mutex_);
  return getLoggerLocked(name);
}

// The caller must hold mutex_. A logger already made wins over the configuration, and the
// configuration over the fallback: an unconfigured "net" takes the level and appenders that
// "default" has at that moment. The inner call for "default" ends in one of the returns before it,
// so the recursion is one level deep.
Logger& Registry::getLoggerLocked(std::string_view name) {
  if (const auto made = loggerMap_.find(name); made != loggerMap_.end()) {
    return *made->second;
  }
  if (const auto configured = loggerConfig_.Categories.find(name);
      configured != loggerConfig_.Categories.end()) {
    return makeLogger(name, configured->second);
  }
  // This logger is not put into loggerMap_, so a later configuration with a "default" category can
  // still make its own.
  if (name == "default") return defaultLogger_;
  const Logger& fallback = getLoggerLocked("default");
  return addLogger(name, fallback.level, fallback.appenders);
}

Logger& Registry::makeLogger(std::string_view name, const LogConfig& config) {
  std::vector<std::shared_ptr<LoggerAppender>> appenders;
  for (const auto& appenderName : config.Appenders) {
    // A name that no configuration gave is left out.
    if (const auto found = appenders_.find(appenderName);
        found != appenders_.end()) {
      appenders.push_back(found->second);
    }
  }
  if (appenders.empty()) appenders.push_back(consoleAppender_);
  // A level of "WARN" gives 2; a name outside the table gives NoLog.
  return addLogger(name, levelFromName(config.Level), std::move(appenders));
}

Logger& Registry::addLogger(std::string_view name, int64_t level,
                            std::vector<std::shared_ptr<LoggerAppender>> appenders) {
  auto logger = std::make_unique<Logger>(LoggerKey{}, std::string(name), level,
                                         std::move(appenders));
  // The map holds a pointer, so the returned reference stays good as more loggers are added.
  // Callers come here only after a failed look-up under the same lock, so emplace does insert.
  return *loggerMap_.emplace(name, std::move(logger)).first->second;
}

}  // namespace detail

// The start-up steps run before main: the registry with its built-in
// factories exists from program load.
[[maybe_unused]] static const bool startedUp =
    (detail::Registry::instance(), true);

}  // namespace scrivane
