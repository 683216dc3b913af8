/*
 * Does the parsing of range texts that does not depend on the number type: bounds are read as
 * 64-bit values, checked against the caller's maximum and narrowed by the header's templates. A
 * list goes through SplitRangePieces first, then each non-empty piece through ParseRangeEntry. The
 * pieces are views into the caller's text, which must outlive them.
 */
#include "common/utils/ranges.hpp"

namespace krav::utils {

const Error& ErrIntRanges() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const Error& err = *new Error(Error::New("intRanges error"));
  return err;
}

namespace detail {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Decimal digits only; refuses empty text, signs and anything above max.
bool ReadValue(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because a wrapped value could slip under max. For
    // 18446744073709551616 the last digit finds v one above the limit and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

Result<EntryBounds> ParseRangeEntry(std::string_view text, uint64_t max) {
  const std::string_view entry = Trim(text, kSpace);
  if (entry.empty()) return EntryBounds{};
  auto invalid = [&] { return errorf("invalid range: {}", entry); };

  const auto dash = entry.find('-');
  if (dash != std::string_view::npos && entry.find('-', dash + 1) != std::string_view::npos)
    return invalid();

  EntryBounds b;
  if (dash == std::string_view::npos) {
    if (!ReadValue(Trim(entry, "[ ]"), max, b.a)) return invalid();
    b.b = b.a;
    return b;
  }
  if (!ReadValue(Trim(entry.substr(0, dash), "[ ]"), max, b.a) ||
      !ReadValue(Trim(entry.substr(dash + 1), "[ ]"), max, b.b))
    return invalid();
  // The ends keep their written order; Range swaps them later, so "9-5" becomes 5-9.
  return b;
}

Result<std::vector<std::string_view>> SplitRangePieces(std::string_view text) {
  text = Trim(text, kSpace);
  if (text.empty() || text == "*") return std::vector<std::string_view>{};

  // Count first, so a huge text is refused before anything is allocated.
  const size_t pieces = 1 + static_cast<size_t>(std::count_if(
                                text.begin(), text.end(), [](char c) { return c == '/' || c == ','; }));
  if (pieces > kMaxRangePieces)
    return wrapf(ErrIntRanges(), "{}, too many ranges to use, maximum support {} ranges",
                 ErrIntRanges(), kMaxRangePieces);

  std::vector<std::string_view> out;
  out.reserve(pieces);
  size_t start = 0;
  while (true) {
    const auto sep = text.find_first_of("/,", start);
    if (sep == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, sep - start));
    // After a trailing separator start equals the text size, so "80," yields "80" and an empty
    // piece.
    start = sep + 1;
  }
  return out;
}

}  // namespace detail
}  // namespace krav::utils
