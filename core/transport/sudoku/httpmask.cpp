/*
 * Builds a request head by drawing entries from fixed string tables with a pooled generator, then
 * writes it in a single call. Reading goes the other way: ConsumeHeader takes whole lines out of a
 * BufferedReader, checks the method on the first, and keeps the bytes it took even when it fails,
 * so the caller can still hand them on. The path helpers rely on normalizePathRoot, so joining and
 * stripping agree on what counts as a root. The generator pool is the one mutable state shared
 * between calls, and a mutex guards it.
 */
#include "transport/sudoku/httpmask.hpp"

#include "common/netip.hpp"
#include "transport/sudoku/text.hpp"

#include <chrono>
#include <mutex>

namespace krav::transport::sudoku {

// The element count is part of the type and is repeated in the header's extern declaration, so a
// new entry changes both. pick draws evenly, which gives each of the eight strings a 1 in 8
// chance.
const std::array<std::string_view, 8> kDecoyUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
const std::array<std::string_view, 4> kDecoyAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::array<std::string_view, 5> kDecoyAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::array<std::string_view, 3> kDecoyAcceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                               "br, gzip, deflate"};
// Entries start with a slash because joinPathRoot returns them unchanged when there is no root,
// and they then stand alone in the request line.
const std::array<std::string_view, 10> kDecoyPaths = {"/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report",
                                                      "/feed/update",   "/v2/events",    "/v1/telemetry",
                                                      "/session",       "/stream",       "/ws"};
const std::array<std::string_view, 3> kDecoyContentTypes = {"application/octet-stream", "application/x-protobuf",
                                                            "application/json"};

namespace {

// The generator pool: a taker owns one generator until it gives it back.
class randPool {
 public:
  maskRand take() {
    std::lock_guard lock(mu_);
    // The counter rises under the lock, so two generators made at the same clock tick t still get
    // different seeds: t ^ 1 and t ^ 2.
    if (free_.empty())
      return maskRand(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^ ++made_);
    maskRand r = free_.back();
    free_.pop_back();
    return r;
  }
  void give(maskRand r) {
    std::lock_guard lock(mu_);
    // At most 64 generators are kept after a burst of callers; one more is simply dropped.
    if (free_.size() < 64) free_.push_back(r);
  }

 private:
  std::mutex mu_;
  std::vector<maskRand> free_;
  uint64_t made_ = 0;
};
randPool& rands() {
  // Never deleted, so code that runs during static destruction can still use the pool.
  static randPool* p = new randPool();
  return *p;
}

// Gives 0 to n - 1. n must be at least 1, because at 0 the upper bound wraps round to the largest
// uint64_t.
uint64_t draw(maskRand& rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

template <class T>
std::string_view pick(maskRand& rng, const T& table) {
  return table[draw(rng, table.size())];
}

// Each group of three bytes becomes four characters, with '=' for missing bytes. A 16-byte key
// gives five full groups and one lone byte: 24 characters ending in "==".
std::string base64(const uint8_t* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s.push_back(a[v >> 18 & 63]);
    s.push_back(a[v >> 12 & 63]);
    s.push_back(i + 1 < n ? a[v >> 6 & 63] : '=');
    s.push_back(i + 2 < n ? a[v & 63] : '=');
  }
  return s;
}

// The match is case-sensitive and includes the space after the method, so "GETX /" is refused.
bool hasMethodPrefix(std::string_view line) {
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
    if (line.substr(0, m.size()) == m) return true;
  return false;
}

}  // namespace

// Every line added here ends in CRLF but the empty line is left out, so the caller can add its own
// headers and must end the head itself.
std::string& appendCommonHeaders(std::string& buf, std::string_view host, maskRand& rng) {
  auto ua = pick(rng, kDecoyUserAgents);
  auto accept = pick(rng, kDecoyAccepts);
  auto lang = pick(rng, kDecoyAcceptLanguages);
  auto enc = pick(rng, kDecoyAcceptEncodings);
  buf.append("Host: ").append(host).append("\r\n");
  buf.append("User-Agent: ").append(ua).append("\r\n");
  buf.append("Accept: ").append(accept);
  buf.append("\r\nAccept-Language: ").append(lang);
  buf.append("\r\nAccept-Encoding: ").append(enc);
  buf.append("\r\nConnection: keep-alive\r\n");
  buf.append("Cache-Control: no-cache\r\nPragma: no-cache\r\n");
  return buf;
}

std::string randomRequestHeader(std::string_view host, std::string_view pathRoot) {
  maskRand rng = rands().take();
  std::string buf;
  buf.reserve(1024);
  // Root " /abc/ " with "/ws" gives "/abc/ws"; a root that normalizes to nothing leaves "/ws".
  std::string path = joinPathRoot(normalizePathRoot(pathRoot), pick(rng, kDecoyPaths));
  auto ctype = pick(rng, kDecoyContentTypes);
  // Draws of 2 to 9 out of 0 to 9 make a POST, so about 80% of heads are uploads and the rest are
  // WebSocket upgrades.
  if (draw(rng, 10) >= 2) {
    // The range is 4096 to 10485760, that is 4 KiB to 10 MiB. The length is only announced; no
    // body is produced here.
    uint64_t length = draw(rng, 10481664 + 1) + 4096;
    buf.append("POST ").append(path).append(" HTTP/1.1\r\n");
    appendCommonHeaders(buf, host, rng);
    buf.append("Content-Type: ").append(ctype).append("\r\nContent-Length: ").append(std::to_string(length));
    // The line before is still open, so each optional header brings its own leading CRLF. The
    // final "\r\n\r\n" closes whichever line came last and adds the empty one.
    if (draw(rng, 2) == 0) buf.append("\r\nX-Requested-With: XMLHttpRequest");
    if (draw(rng, 3) == 0) buf.append("\r\nReferer: https://").append(trimPortForHost(host)).append("/");
    buf.append("\r\n\r\n");
  } else {
    uint8_t key[16];
    // RFC 6455 asks for a key of 16 random bytes in base64, which a WebSocket server may check.
    for (auto& k : key) k = uint8_t(draw(rng, 256));
    buf.append("GET ").append(path).append(" HTTP/1.1\r\n");
    appendCommonHeaders(buf, host, rng);
    buf.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
    buf.append(base64(key, 16)).append("\r\nOrigin: https://").append(trimPortForHost(host)).append("\r\n\r\n");
  }
  // Given back only after the last draw: the pool holds copies, and this one carries the advanced
  // state, so the next taker does not repeat the same head.
  rands().give(rng);
  return buf;
}

awaitable<Status> WriteRandomRequestHeaderWithPathRoot(StreamConn& w, std::string_view host,
                                                       std::string_view pathRoot) {
  std::string head = randomRequestHeader(host, pathRoot);
  // The span points into head, which stays alive in the coroutine frame until the write has
  // finished.
  auto n = co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  co_return n.error();
}

namespace {

// One line up to and including LF, within the reader's block: a longer
// line is the reader's buffer-full error.
awaitable<Result<std::string>> readLine(net::BufferedReader& r) {
  // Each round scans the buffered bytes from the start and removes only a complete line. A partial
  // line stays in the reader when this returns an error.
  for (;;) {
    auto have = r.BufferedBytes();
    for (size_t i = 0; i < have.size(); ++i) {
      if (have[i] == '\n') {
        std::string line(reinterpret_cast<const char*>(have.data()), i + 1);
        r.DiscardBuffered(i + 1);
        co_return line;
      }
    }
    // Tested before Peek, since a full block without LF leaves no room for the one extra byte
    // asked for below.
    if (have.size() >= r.Size()) co_return net::ErrBufferFull();
    auto p = co_await r.Peek(have.size() + 1);
    // An error that comes with new bytes is put off for a round, as those bytes may hold the LF.
    // With 10 bytes held, a Peek that fails but shows 12 is scanned again first.
    if (p.err && p.data.size() <= have.size()) co_return p.err;
  }
}

}  // namespace

awaitable<ConsumedHeader> ConsumeHeader(net::BufferedReader& r) {
  ConsumedHeader out;
  auto first = co_await readLine(r);
  if (!first.ok()) {
    out.err = first.error();
    co_return out;
  }
  // Stored before the method check, so a refused first line is still handed back in consumed.
  out.consumed.assign(first->begin(), first->end());
  if (!hasMethodPrefix(*first)) {
    out.err = errorf("invalid method or garbage: {}", trimSpace(*first));
    co_return out;
  }
  for (;;) {
    // Checked before each line, so the total can pass the limit by one line, itself bounded by the
    // reader's block.
    if (out.consumed.size() >= kMaxHTTPHeader) {
      out.err = errorf("http header too large");
      co_return out;
    }
    auto line = co_await readLine(r);
    if (!line.ok()) {
      out.err = line.error();
      co_return out;
    }
    out.consumed.insert(out.consumed.end(), line->begin(), line->end());
    // A bare LF also ends the head, for peers that do not send CR.
    if (*line == "\r\n" || *line == "\n") co_return out;
  }
}

// Needs exactly four bytes, so longer methods are cut to their first four letters. This is looser
// than hasMethodPrefix: "POSTX" passes here but fails in ConsumeHeader.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek) {
  if (peek.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(peek.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

std::string trimPortForHost(std::string_view host) {
  auto hp = SplitHostPort(host);
  // A host that does not split, or splits into an empty name, comes back unchanged.
  if (!hp.ok() || hp->first.empty()) return std::string(host);
  return hp->first;
}

std::string normalizePathRoot(std::string_view root) {
  std::string_view r = trimSpace(root);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) return "";
  // An inner slash fails this test too, so "a/b" gives "" just as "a.b" does. Callers cannot tell
  // an unusable root from no root.
  for (char c : r) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!fine) return "";
  }
  return "/" + std::string(r);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

// The flag tells whether the path lies under the root. Root "abc" turns "/abc/ws" into "/ws";
// without a root, each path passes unchanged.
std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path) {
  std::string r = normalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  // The size test comes first to keep path[r.size()] in range, and it also refuses a bare "/abc".
  // The slash test refuses "/abcd/ws", which merely shares the prefix.
  if (path.size() > r.size() && path.substr(0, r.size()) == r && path[r.size()] == '/')
    return {std::string(path.substr(r.size())), true};
  return {"", false};
}

}  // namespace krav::transport::sudoku
