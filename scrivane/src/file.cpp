#include "file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "format.h"
#include "io.h"

namespace scrivane::detail {
namespace {

// Spins before sleeping: a hand-over between busy threads takes a few
// microseconds, a sleep and a wake-up far more. The pauses cover the usual
// wait; the yields a longer one, and let the other side run when both share
// a CPU.
constexpr int pauseSpins = 128;
constexpr int yieldSpins = 128;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

template <class Ready>
void spinUntil(Ready ready) {
  for (int i = 0; i < pauseSpins; ++i) {
    if (ready()) return;
    cpuRelax();
  }
  for (int i = 0; i < yieldSpins; ++i) {
    if (ready()) return;
    std::this_thread::yield();
  }
}

// Every signal blocked in the calling thread for its lifetime; a thread
// started meanwhile begins with all of them blocked, so no signal sent to
// the process can land on it, not even before its first instruction.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// std::filesystem::create_directories uses mode 0777; log directories get
// 0755, less the umask, one missing level at a time.
void createLogDirectory(const std::string& filePath) {
  std::filesystem::path directory =
      std::filesystem::path(filePath).parent_path().lexically_normal();
  if (directory.empty()) directory = ".";
  struct stat status {};
  if (::stat(directory.c_str(), &status) == 0 || errno != ENOENT) return;
  std::filesystem::path level;
  for (const auto& element : directory) {
    level /= element;
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

FileDescriptor openLogFile(const std::string& filePath) {
  int fd = -1;
  do {
    fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                0644);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

std::string filePathOption(const LogAppenderConfig& appenderConfig) {
  const auto option = appenderConfig.Options.find("file");
  if (option != appenderConfig.Options.end()) {
    if (const std::string* text = option->second.text()) return *text;
  }
  return "default.log";
}

// The appenders to close at exit. Never destroyed, like the registry, so
// that it outlives every thread that might still make an appender.
struct LiveAppenders {
  struct Entry {
    std::weak_ptr<FileAppender> appender;
    pid_t owner;  // a forked child has the entry but not the writer thread
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

void closeLiveAppenders();

LiveAppenders& liveAppenders() {
  static LiveAppenders* const live = [] {
    auto* made = std::make_unique<LiveAppenders>().release();
    // Registered on first use, after the statics made before it, so the
    // lines go out before those statics are destroyed.
    std::atexit(closeLiveAppenders);
    return made;
  }();
  return *live;
}

void closeLiveAppenders() {
  LiveAppenders& live = liveAppenders();
  std::vector<std::shared_ptr<FileAppender>> open;
  {
    const std::scoped_lock lock(live.mutex);
    const pid_t self = ::getpid();
    for (const auto& entry : live.entries) {
      if (entry.owner != self) continue;
      if (auto appender = entry.appender.lock()) {
        open.push_back(std::move(appender));
      }
    }
  }
  for (const auto& appender : open) appender->Close();
}

void keepForExit(const std::shared_ptr<FileAppender>& appender) {
  LiveAppenders& live = liveAppenders();
  const std::scoped_lock lock(live.mutex);
  std::erase_if(live.entries,
                [](const auto& entry) { return entry.appender.expired(); });
  live.entries.push_back({appender, ::getpid()});
}

}  // namespace

void FileDescriptor::reset(int fd) {
  // Not retried on EINTR: Linux has released the descriptor either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool EventRing::push(LogEvent&& event, const std::stop_source& stop) {
  if (count_.load(std::memory_order_relaxed) == capacity) {
    spinUntil([&] {
      return count_.load(std::memory_order_relaxed) < capacity ||
             stop.stop_requested();
    });
  }
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return count_ < capacity || stop.stop_requested(); };
  if (!ready()) {
    ++callersWaiting_;
    notFull_.wait(lock, ready);
    --callersWaiting_;
  }
  if (stop.stop_requested()) return false;
  const std::size_t count = count_.load(std::memory_order_relaxed);
  slots_[filling_][count] = std::move(event);
  count_.store(count + 1, std::memory_order_relaxed);
  const bool wakeWriter = writerWaiting_;
  // Waiting callers are woken one at a time, each passing the turn on while
  // room is left, which keeps the wake-ups off the writer's path.
  const bool wakeCaller = callersWaiting_ > 0 && count + 1 < capacity;
  lock.unlock();
  if (wakeWriter) notEmpty_.notify_one();
  if (wakeCaller) notFull_.notify_one();
  return true;
}

std::span<LogEvent> EventRing::takeAll(const std::stop_source& stop) {
  spinUntil([&] {
    return count_.load(std::memory_order_relaxed) > 0 || stop.stop_requested();
  });
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return count_ > 0 || stop.stop_requested(); };
  if (!ready()) {
    writerWaiting_ = true;
    notEmpty_.wait(lock, ready);
    writerWaiting_ = false;
  }
  auto& batch = slots_[filling_];
  const std::size_t taken = count_.load(std::memory_order_relaxed);
  filling_ ^= 1;
  count_.store(0, std::memory_order_relaxed);
  const bool wakeCallers = callersWaiting_ > 0;
  lock.unlock();
  if (wakeCallers) notFull_.notify_one();
  return {batch.data(), taken};
}

void EventRing::wake() {
  // The stop was requested before this lock is taken, so each waiter has
  // either seen it or is asleep by the time of the notification.
  { const std::scoped_lock lock(mutex_); }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

void FileAppender::start() {
  createLogDirectory(filePath);
  file = openLogFile(filePath);
  const AllSignalsBlocked blocked;
  writer = std::jthread([this] { run(); });
  // Named here rather than by the thread, so the name is there on return.
  pthread_setname_np(writer.native_handle(), "scrivane-file");
}

void FileAppender::Append(const LogEvent& event) {
  if (stopChan.stop_requested()) return;
  // Copied before the lock, so that other callers do not wait for it.
  LogEvent copy = event;
  lchan.push(std::move(copy), stopChan);
}

void FileAppender::Close() {
  const std::scoped_lock lock(closing);
  stopChan.request_stop();
  lchan.wake();
  if (writer.joinable()) writer.join();
  file.reset();
}

void FileAppender::run() {
  std::string buffer;
  for (auto batch = lchan.takeAll(stopChan); !batch.empty();
       batch = lchan.takeAll(stopChan)) {
    if (file) {
      buffer.clear();
      for (const LogEvent& event : batch) formatTo(buffer, event);
      // A failed write loses this batch only; the next one is tried anew.
      writeAll(file.get(), buffer);
    }
    // Freed here rather than by a caller overwriting the slot under the lock.
    for (LogEvent& event : batch) event = LogEvent{};
  }
}

std::shared_ptr<LoggerAppender> makeFileAppender(
    const LogAppenderConfig& appenderConfig) {
  auto appender = std::make_shared<FileAppender>(filePathOption(appenderConfig));
  appender->start();
  keepForExit(appender);
  return appender;
}

}  // namespace scrivane::detail
