// The region a supervisor gave this process.
#include "record/shared_region.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace scrivane::detail {
namespace {

// The descriptor the variable names, when it is a memory file of the
// region's size sealed against resizing: anything else (a variable a
// program set by mistake, a descriptor of its own on that number) is left
// alone.
int regionDescriptor() {
  const char* named = std::getenv(std::string(RecordRegionVariable).c_str());
  if (named == nullptr) return -1;
  const std::string_view text(named);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return -1;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != RecordRegionBytes) {
    return -1;
  }
  return fd;
}

}  // namespace

SharedRegion& SharedRegion::instance() {
  static SharedRegion* const region = new SharedRegion();  // NOLINT: lives as long as the process
  return *region;
}

SharedRegion::SharedRegion() {
  const int fd = regionDescriptor();
  if (fd < 0) return;
  void* mapped = ::mmap(nullptr, RecordRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping is all the process needs: the descriptor and the variable
  // go, so that the programs it runs get neither.
  ::close(fd);
  ::unsetenv(std::string(RecordRegionVariable).c_str());
  if (mapped == MAP_FAILED) return;
  header_ = static_cast<record::RegionHeader*>(mapped);
  // A forked child carves nothing: the region is its parent's.
  ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     instance().header_ = nullptr;
                     instance().mutex_.unlock();
                   });
  slots_ = reinterpret_cast<record::Slot*>(static_cast<std::byte*>(mapped) + record::headerBytes);
  header_->magic = record::regionMagic;
}

std::optional<std::span<record::Slot>> SharedRegion::carve(std::string_view category,
                                                           uint32_t slots) {
  const std::scoped_lock lock(mutex_);
  if (header_ == nullptr || header_->rings >= record::maxRings ||
      slots > record::regionSlots - used_) {
    return std::nullopt;
  }
  record::RingEntry& entry = header_->ring[header_->rings];
  // A name cut where it fits, between UTF-8 sequences.
  std::size_t length = std::min(category.size(), record::categoryBytes - 1);
  while (length > 0 && length < category.size() &&
         (static_cast<unsigned char>(category[length]) & 0xC0) == 0x80) {
    --length;
  }
  std::memset(entry.category, 0, sizeof entry.category);
  std::memcpy(entry.category, category.data(), length);
  entry.firstSlot = static_cast<uint32_t>(used_);
  entry.slots = slots;
  std::atomic_ref<uint32_t>(header_->rings).store(header_->rings + 1, std::memory_order_release);
  const std::span<record::Slot> ring(slots_ + used_, slots);
  used_ += slots;
  return ring;
}

// Taken at load, before any thread could run a program with the variable
// still set.
namespace {
[[maybe_unused]] const bool regionTaken = (SharedRegion::instance(), true);
}  // namespace

}  // namespace scrivane::detail
