// Splits a fuzzer's input into the values a harness needs. Texts come from
// the front and fixed-size numbers from the back, so mutating one rarely
// shifts the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  // One byte from the front; 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next NUL (which is dropped), or all that is left.
  std::string_view text() {
    const std::size_t nul = rest_.find('\0');
    const std::string_view t = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return t;
  }

  // A value of T from up to sizeof(T) bytes at the back, zero-filled when
  // the input runs short, little-endian.
  template <class T>
  T number() {
    std::uint8_t bytes[sizeof(T)] = {};
    const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
    std::memcpy(bytes, rest_.data() + rest_.size() - n, n);
    rest_.remove_suffix(n);
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | bytes[i];
    T v;
    if constexpr (sizeof(T) == sizeof(std::uint64_t)) {
      std::memcpy(&v, &bits, sizeof v);
    } else {
      const auto narrow = static_cast<std::uint32_t>(bits);
      static_assert(sizeof(T) == sizeof narrow);
      std::memcpy(&v, &narrow, sizeof v);
    }
    return v;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
