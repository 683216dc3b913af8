#pragma once

// Hexadecimal digits, shared by the parsers and printers of the core.
namespace krav {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace krav
