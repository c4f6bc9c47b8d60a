// Test helper for configuration documents: the one message a document gets.
#pragma once

#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace testing_support {

// The message a document gets; empty when it is accepted.
inline std::string problemOf(std::string_view text) {
  try {
    scrivane::ParseConfig(text);
    return "";
  } catch (const scrivane::ConfigError& error) {
    return error.what();
  }
}

}  // namespace testing_support
