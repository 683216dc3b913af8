// Glob match with "*" (any run of bytes, also none) and "?" (one byte),
// byte by byte and case-sensitive; callers lower-case both sides when they
// want case to be ignored.
#pragma once

#include <string_view>

namespace krav::component::wildcard {

// An empty pattern matches only the empty text; "*" matches everything.
bool Match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace krav::component::wildcard
