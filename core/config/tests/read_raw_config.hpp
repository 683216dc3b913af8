#pragma once

#include "config/raw_config.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace krav::config {

// A document the test expects to read; a failure fails the test and the
// defaults stand in, so the test goes on to its own checks.
inline RawConfig Read(std::string_view text) {
  auto raw = ReadRawConfig(text);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? std::move(*raw) : DefaultRawConfig();
}

}  // namespace krav::config
