// The poll pull's line reader over arbitrary bodies: the body fed in pieces
// of sizes the input chooses gives the same pieces and the same outcome as
// the body fed whole, no line past the limit is decoded, and a stop (a line
// too long or not base64) is final for the body.
#include "fuzz_check.hpp"
#include "transport/sudoku/tunnel/wire.hpp"

#include <algorithm>
#include <vector>

namespace sudoku_poll_lines_fuzz {

using krav::transport::sudoku::tunnel::pollLineReader;

namespace {

struct PollLinesOutcome {
  std::vector<std::vector<uint8_t>> pieces;
  bool tooLong = false, undecodable = false;
};

// Feeds body in pieces of the given sizes (cycled; 0 reads as 1) until a stop.
PollLinesOutcome feedPollLines(std::span<const uint8_t> body, std::span<const uint8_t> sizes) {
  pollLineReader r;
  PollLinesOutcome out;
  for (size_t k = 0; !body.empty(); ++k) {
    size_t n = sizes.empty() ? body.size() : std::max<size_t>(1, sizes[k % sizes.size()]);
    n = std::min(n, body.size());
    auto fed = r.Feed(body.first(n));
    body = body.subspan(n);
    for (auto& p : fed.pieces) out.pieces.push_back(std::move(p));
    if (fed.tooLong || fed.undecodable) {
      out.tooLong = bool(fed.tooLong);
      out.undecodable = bool(fed.undecodable);
      break;
    }
  }
  return out;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: how many of the following bytes are piece sizes.
  const size_t nSizes = std::min<size_t>(data[0] & 15, size - 1);
  std::span<const uint8_t> sizes(data + 1, nSizes);
  std::span<const uint8_t> body(data + 1 + nSizes, size - 1 - nSizes);
  auto whole = feedPollLines(body, {});
  auto pieces = feedPollLines(body, sizes);
  FUZZ_CHECK(whole.tooLong == pieces.tooLong);
  FUZZ_CHECK(whole.undecodable == pieces.undecodable);
  FUZZ_CHECK(whole.pieces == pieces.pieces);
  size_t decoded = 0;
  for (const auto& p : whole.pieces) {
    // A base64 line of at most 64 KiB holds at most 48 KiB.
    FUZZ_CHECK(p.size() <= pollLineReader::kMaxLine / 4 * 3);
    decoded += p.size();
  }
  FUZZ_CHECK(decoded <= body.size());
  return 0;
}

}  // namespace sudoku_poll_lines_fuzz
