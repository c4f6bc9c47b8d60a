// A task's flight recorder region.
#include "processes/record_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pelorant::detail {

RecordRegion RecordRegion::make() {
  RecordRegion region;
  region.file_ =
      syscommon::FileDescriptor(::memfd_create("pelorant-record", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!region.file_) return {};
  const int fd = region.file_.get();
  if (::ftruncate(fd, static_cast<off_t>(scrivane::RecordRegionBytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return {};
  }
  void* mapped = ::mmap(nullptr, scrivane::RecordRegionBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return {};
  region.mapped_ = static_cast<const std::byte*>(mapped);
  return region;
}

RecordRegion::RecordRegion(RecordRegion&& other) noexcept
    : file_(std::move(other.file_)), mapped_(std::exchange(other.mapped_, nullptr)) {}

RecordRegion& RecordRegion::operator=(RecordRegion&& other) noexcept {
  if (this != &other) {
    if (mapped_ != nullptr) ::munmap(const_cast<std::byte*>(mapped_), scrivane::RecordRegionBytes);
    file_ = std::move(other.file_);
    mapped_ = std::exchange(other.mapped_, nullptr);
  }
  return *this;
}

RecordRegion::~RecordRegion() {
  if (mapped_ != nullptr) ::munmap(const_cast<std::byte*>(mapped_), scrivane::RecordRegionBytes);
}

scrivane::RecordedLines RecordRegion::read() const {
  if (mapped_ == nullptr) return {};
  return scrivane::ReadRecordRegion({mapped_, scrivane::RecordRegionBytes});
}

}  // namespace pelorant::detail
