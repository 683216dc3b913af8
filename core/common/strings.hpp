// Small text helpers the whole core shares. Case rules are ASCII only: the
// names, codes and keys they serve are ASCII, and other bytes stay as they
// are (structure/text.hpp has the Unicode EqualFold of the option decoder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

constexpr char LowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;
bool HasPrefixFold(std::string_view s, std::string_view prefix) noexcept;

// Every piece between separators, empty ones included: "a,,b" gives
// {"a", "", "b"}, "" gives {""}. The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The n decimal digits at pos as a number; false when s is too short or one
// of them is not a digit (no sign, no blank).
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) noexcept;

}  // namespace krav
