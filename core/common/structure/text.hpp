// Number and text rules shared by the document reader and the decoder.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krav::structure::text {

enum class NumError : uint8_t { None, Syntax, Range };

struct IntLiteral {
  NumError error = NumError::None;
  bool negative = false;
  uint64_t magnitude = 0;
};

// An integer literal: optional sign (when allowed), base by prefix ("0x"
// hexadecimal, "0o" or a leading "0" octal, "0b" binary, else decimal, the
// letters in either case), underscores only between digits or after the
// prefix. Magnitudes beyond 64 bits are a range error.
IntLiteral ParseIntLiteral(std::string_view s, bool allowSign);

// The literal as a signed or unsigned number of the given width; errors read
// `parsing "80a": invalid syntax` or `parsing "300": value out of range`.
Result<int64_t> ParseSigned(std::string_view s, int bits);
Result<uint64_t> ParseUnsigned(std::string_view s, int bits);
// A real of 32 or 64 bits: decimal or hexadecimal (with a "p" exponent)
// notation, "inf", "infinity" and "nan" in any case, optional sign.
Result<double> ParseReal(std::string_view s, int bits);

// Exponent form with the shortest digits that read back to the same value:
// 1.5E+00, 1E+02, 2.5E-01; +Inf, -Inf, NaN.
std::string FormatRealE(double v, int bits = 64);
// Shortest plain form that reads back to the same value ("1.5", "1e+21").
std::string FormatReal(double v);

// Real to integer, truncated toward zero. Values beyond the target's range
// give a fixed pattern instead of undefined behaviour.
int64_t RealToSigned(double v) noexcept;
uint64_t RealToUnsigned(double v) noexcept;

// Standard Base64 with padding; line breaks are skipped. Errors read
// "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s);
std::string EncodeBase64(const uint8_t* data, size_t size);

// Equal under Unicode simple case folding (invalid UTF-8 compares by byte).
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// A text in double quotes with Go-style escapes, for messages.
std::string Quote(std::string_view s);

}  // namespace krav::structure::text
