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
// Before it takes a partial batch, the writer gives a busy caller about a
// microsecond to fill it: one write request then carries more lines. No
// event is taken yet, and no caller waits for it.
constexpr int fillSpins = 32;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// True once `ready` holds; false when the spins ran out first.
template <class Ready>
bool spinUntil(Ready ready) {
  for (int i = 0; i < pauseSpins; ++i) {
    if (ready()) return true;
    cpuRelax();
  }
  for (int i = 0; i < yieldSpins; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// Sleeping waits for a change of the counter read before the last look at
// the condition, so a wake-up between the look and the sleep is not lost.
// Each side marks itself asleep and the other publishes its change with
// sequentially consistent operations, so at least one of them sees the
// other: the sleeper its condition, or the waker the sleeper.
template <class Ready, class MarkAsleep>
void sleepUntil(std::atomic<uint32_t>& counter, Ready ready, MarkAsleep asleep) {
  const uint32_t seen = counter.load(std::memory_order_acquire);
  asleep(true);
  if (!ready()) counter.wait(seen, std::memory_order_acquire);
  asleep(false);
}

void wakeIf(bool sleeping, std::atomic<uint32_t>& counter) {
  if (!sleeping) return;
  counter.fetch_add(1, std::memory_order_release);
  counter.notify_all();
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

EventRing::EventRing() {
  for (std::size_t i = 0; i < capacity; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool EventRing::published(uint64_t position) const {
  return slots_[position % capacity].sequence.load(std::memory_order_seq_cst) ==
         position + 1;
}

bool EventRing::freeFor(uint64_t position) const {
  const uint64_t sequence =
      slots_[position % capacity].sequence.load(std::memory_order_seq_cst);
  return static_cast<int64_t>(sequence - position) >= 0;
}

void EventRing::waitForSpace(uint64_t position, const std::stop_source& stop) {
  const auto ready = [&] {
    return freeFor(position) || tail_.load(std::memory_order_relaxed) != position ||
           stop.stop_requested();
  };
  if (spinUntil(ready)) return;
  sleepUntil(spaceFreed_, ready, [this](bool asleep) {
    if (asleep) {
      callersAsleep_.fetch_add(1, std::memory_order_seq_cst);
    } else {
      callersAsleep_.fetch_sub(1, std::memory_order_relaxed);
    }
  });
}

void EventRing::waitForEvents(const std::stop_source& stop) {
  const auto ready = [&] { return published(head_) || stop.stop_requested(); };
  while (!spinUntil(ready)) {
    sleepUntil(eventsPublished_, ready, [this](bool asleep) {
      writerAsleep_.store(asleep, std::memory_order_seq_cst);
    });
  }
}

bool EventRing::push(const LogEvent& event, const std::stop_source& stop) {
  uint64_t position = tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (stop.stop_requested()) return false;
    const uint64_t sequence =
        slots_[position % capacity].sequence.load(std::memory_order_acquire);
    const auto ahead = static_cast<int64_t>(sequence - position);
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(position, position + 1,
                                      std::memory_order_relaxed)) {
        break;
      }
    } else if (ahead < 0) {
      waitForSpace(position, stop);  // ten events wait
      position = tail_.load(std::memory_order_relaxed);
    } else {
      position = tail_.load(std::memory_order_relaxed);
    }
  }
  Slot& slot = slots_[position % capacity];
  slot.event = event;  // reuses what the slot's last event allocated
  slot.sequence.store(position + 1, std::memory_order_seq_cst);
  wakeIf(writerAsleep_.load(std::memory_order_seq_cst), eventsPublished_);
  return true;
}

template <class Take>
std::size_t EventRing::takeAll(const std::stop_source& stop, Take take) {
  waitForEvents(stop);
  for (int i = 0; i < fillSpins && !published(head_ + capacity - 1) && !stop.stop_requested(); ++i) {
    cpuRelax();
  }
  std::size_t taken = 0;
  while (taken < capacity) {
    if (!published(head_)) {
      // After a stop, a claimed slot is being filled: wait for it, so an
      // event accepted before the stop is still written.
      if (!stop.stop_requested() || tail_.load(std::memory_order_acquire) == head_) break;
      cpuRelax();
      continue;
    }
    Slot& slot = slots_[head_ % capacity];
    take(std::as_const(slot.event));
    ++taken;
    slot.sequence.store(head_ + capacity, std::memory_order_seq_cst);
    ++head_;
  }
  wakeIf(taken > 0 && callersAsleep_.load(std::memory_order_seq_cst) > 0, spaceFreed_);
  return taken;
}

void EventRing::wake() {
  wakeIf(true, eventsPublished_);
  wakeIf(true, spaceFreed_);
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
  lchan.push(event, stopChan);
}

void FileAppender::Close() {
  const std::scoped_lock lock(closing);
  stopChan.request_stop();
  lchan.wake();
  if (writer.joinable()) writer.join();
  file.reset();
}

void FileAppender::run() {
  // Each event is formatted as it is taken, straight from its slot; the
  // lines taken together go out in one write.
  std::string lines;
  const auto format = [&](const LogEvent& event) {
    if (file) formatTo(lines, event);
  };
  while (lchan.takeAll(stopChan, format) > 0) {
    // A failed write loses this batch only; the next one is tried anew.
    if (!lines.empty()) writeAll(file.get(), lines);
    lines.clear();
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
