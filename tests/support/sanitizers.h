// Which sanitizer, if any, this test binary was built with.
#pragma once

#if defined(__has_feature)
#define TESTING_SUPPORT_HAS(feature) __has_feature(feature)
#else
#define TESTING_SUPPORT_HAS(feature) 0
#endif

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__) || TESTING_SUPPORT_HAS(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || TESTING_SUPPORT_HAS(thread_sanitizer)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif

}  // namespace testing_support

#undef TESTING_SUPPORT_HAS
