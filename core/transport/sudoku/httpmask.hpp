// The legacy HTTP mask: a random, plausible HTTP/1.1 request head that the
// client writes before its raw stream and the server reads and drops; the
// decoy tables the tunnel transports reuse; and the path-root helpers.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "net/conn/bufio_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::sudoku {

extern const std::array<std::string_view, 8> kDecoyUserAgents;
extern const std::array<std::string_view, 4> kDecoyAccepts;
extern const std::array<std::string_view, 5> kDecoyAcceptLanguages;
extern const std::array<std::string_view, 3> kDecoyAcceptEncodings;
extern const std::array<std::string_view, 10> kDecoyPaths;
extern const std::array<std::string_view, 3> kDecoyContentTypes;

// A head may hold at most this much; a peer could otherwise make the server
// keep reading header lines for the whole handshake time-out.
inline constexpr size_t kMaxHTTPHeader = 32 << 10;

using maskRand = std::mt19937_64;

std::string& appendCommonHeaders(std::string& buf, std::string_view host, maskRand& rng);
// The head as one string (what the writer writes).
std::string randomRequestHeader(std::string_view host, std::string_view pathRoot);
awaitable<Status> WriteRandomRequestHeaderWithPathRoot(StreamConn& w, std::string_view host,
                                                       std::string_view pathRoot);

struct ConsumedHeader {
  std::vector<uint8_t> consumed;
  Error err;
};
// Reads one request head up to and including its empty line.
awaitable<ConsumedHeader> ConsumeHeader(net::BufferedReader& r);

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek);

std::string trimPortForHost(std::string_view host);
// "/abc" for " /abc/ ", "" for no root or one that is not a single segment.
std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path);

}  // namespace krav::transport::sudoku
