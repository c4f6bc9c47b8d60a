// The region a supervisor gave this process at its launch, named by
// RecordRegionVariable: taken at load, and carved into rings as recording
// categories are configured.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "record/record_layout.h"

namespace scrivane::detail {

class SharedRegion {
 public:
  static SharedRegion& instance();

  // Room for a ring of `slots` in the region, named for `category`; none
  // without a region or once it is full.
  std::optional<std::span<record::Slot>> carve(std::string_view category, uint32_t slots);

 private:
  SharedRegion();

  std::mutex mutex_;
  record::RegionHeader* header_ = nullptr;  // none: the process has no region
  record::Slot* slots_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace scrivane::detail
