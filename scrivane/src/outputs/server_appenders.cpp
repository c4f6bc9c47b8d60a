// Building the journal and syslog appenders from their records.
#include "outputs/server_appenders.h"

#include "outputs/output_options.h"
#include "outputs/journal/journal_sink.h"
#include "async/queued_appender.h"
#include "outputs/server_sink.h"
#include "outputs/syslog/syslog_sink.h"

namespace scrivane::detail {
namespace {

// At the end, a server that is away gets this long to come back before
// what waits for it is lost: an exit must not hang on it.
constexpr std::chrono::milliseconds finalWriteLimit{500};

template <class Options>
QueueOptions queueOf(const Options& options, std::string name, std::string threadName) {
  QueueOptions queue;
  queue.name = std::move(name);
  queue.threadName = std::move(threadName);
  queue.queue = options.queue;
  queue.queueBytes = halfOfQueueBytes(options.queueBytes);
  queue.flushOn = options.flushOn;
  queue.finalWriteLimit = finalWriteLimit;
  return queue;
}

std::string addressText(const SyslogAddress& address) {
  switch (address.transport) {
    case SyslogAddress::Transport::Unix: return "unix:" + address.path;
    case SyslogAddress::Transport::Udp: return "udp:" + address.host + ":" + address.port;
    case SyslogAddress::Transport::Tcp: return "tcp:" + address.host + ":" + address.port;
    case SyslogAddress::Transport::Relp: return "relp:" + address.host + ":" + address.port;
  }
  return {};
}

}  // namespace

std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& config) {
  const JournalOptions options = readJournalOptions(config.Options).options;
  return makeQueuedAppender(std::make_unique<JournalSink>(options),
                            queueOf(options, options.socket, "scrivane-jrnl"));
}

std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& config) {
  const SyslogOptions options = readSyslogOptions(config.Options).options;
  return makeQueuedAppender(std::make_unique<SyslogSink>(options),
                            queueOf(options, addressText(options.address), "scrivane-syslog"));
}

}  // namespace scrivane::detail
