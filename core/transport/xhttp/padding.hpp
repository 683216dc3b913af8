// Padding of every XHTTP request and response: its text (repeated "X", or
// base62 sized by its HPACK Huffman length), where it goes, and the
// server's search and check.
#pragma once

#include "transport/xhttp/config.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace krav::transport::xhttp {

struct PaddingPlacement {
  std::string Placement;  // "header", "queryInHeader", "query", "cookie"
  std::string Key;
  std::string Header;
  std::string URL;
  std::string Method;  // "tokenish", anything else repeated "X"
};

// The bytes a text takes when Huffman-coded in an HTTP/2 or HTTP/3 header.
size_t HuffmanEncodedSize(std::string_view s);

// Fills the span; false when the source failed. Tests inject their own.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

std::string GeneratePadding(std::string_view method, int length);
std::string GenerateTokenishPaddingBase62(int target);
std::string GenerateTokenishPaddingBase62(int target, const RandomSource& random);

void ApplyXPaddingToHeader(Header* header, int length, const PaddingPlacement& p);
void ApplyXPaddingToRequest(Request& r, int length, const PaddingPlacement& p);
void ApplyXPaddingToResponse(Header& response, int length, const PaddingPlacement& p);

// The server's search; c gives the obfuscation placements.
std::string ExtractXPaddingFromRequest(const Config& c, const Request& r, bool obfsMode);
bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max, std::string_view method);

}  // namespace krav::transport::xhttp
