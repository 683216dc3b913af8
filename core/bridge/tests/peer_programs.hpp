// The Debian programs the end-to-end interop tests drive.
#pragma once

namespace krav::bridge {

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kDig = "/usr/bin/dig";

}  // namespace krav::bridge
