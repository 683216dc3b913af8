// The icons of proxy groups arrive as data URLs. Plain C++ (no Qt), so the
// fuzz build compiles this file alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::widgets {

// The bytes after the first "base64," (case-sensitive) up to the end of
// that line, decoded as base64 (standard or URL-safe alphabet, padded to a
// multiple of four). None without the marker, for an empty payload or one
// that does not decode. The result is never longer than the input.
std::optional<std::string> decodeDataUrl(std::string_view text);

}  // namespace tarvix::widgets
