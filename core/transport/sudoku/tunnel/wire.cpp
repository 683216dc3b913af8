#include "transport/sudoku/tunnel/wire.hpp"

#include "transport/sudoku/httpmask.hpp"
#include "common/structure/text.hpp"
#include "transport/sudoku/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>

namespace krav::transport::sudoku::tunnel {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One line up to and including LF into line; a line beyond the reader's
// block is its buffer-full error. What was read of a failed line is in line.
awaitable<Error> readTunnelLine(net::BufferedReader& r, std::string& line) {
  line.clear();
  for (;;) {
    auto have = r.BufferedBytes();
    auto* nl = static_cast<const uint8_t*>(std::memchr(have.data(), '\n', have.size()));
    if (nl) {
      size_t n = size_t(nl - have.data()) + 1;
      line.assign(reinterpret_cast<const char*>(have.data()), n);
      r.DiscardBuffered(n);
      co_return Error();
    }
    if (have.size() >= r.Size()) {
      line.assign(reinterpret_cast<const char*>(have.data()), have.size());
      r.DiscardBuffered(have.size());
      co_return net::ErrBufferFull();
    }
    auto p = co_await r.Peek(have.size() + 1);
    if (p.err && p.data.size() <= have.size()) {
      line.assign(reinterpret_cast<const char*>(p.data.data()), p.data.size());
      r.DiscardBuffered(p.data.size());
      co_return p.err;
    }
  }
}

Error malformedChunked() { return errorf("malformed chunked encoding"); }

// A chunk's size line (line end and extensions allowed); nothing when it is
// not a size that fits an int64.
std::optional<uint64_t> tunnelChunkSize(std::string_view line) {
  std::string_view s = trimLineEnd(line);
  if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  s = trimSpace(s);
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t size = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    size = size << 4 | uint64_t(v);
  }
  if (size > uint64_t(INT64_MAX)) return std::nullopt;
  return size;
}

class chunkedBodyReader final : public requestBodyReader {
 public:
  explicit chunkedBodyReader(std::unique_ptr<net::BufferedReader> r) : r_(std::move(r)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (err_) co_return err_;
    if (b.empty()) co_return size_t(0);
    while (left_ == 0) {
      if (auto e = co_await nextChunk()) {
        err_ = e;
        co_return e;
      }
    }
    size_t want = size_t(std::min<uint64_t>(left_, b.size()));
    auto n = co_await r_->Read(b.first(want));
    if (!n.ok()) {
      err_ = n.error() == ErrEof() ? errorf("unexpected EOF") : n.error();
      co_return err_;
    }
    left_ -= *n;
    if (left_ == 0) needCRLF_ = true;
    co_return *n + takeBufferedChunks(b.subspan(*n));
  }

 private:
  // The chunks already buffered behind the one just read join this read:
  // a proxy re-chunks a download into pieces of a few KiB, and one read
  // per piece would cost a hand-over per piece further up. Only whole
  // chunk heads lying in the buffer are taken here; anything else (the
  // last chunk, a head cut by the buffer's end, a malformed one) is left
  // for nextChunk and its errors.
  size_t takeBufferedChunks(std::span<uint8_t> room) {
    size_t got = 0;
    while (got < room.size()) {
      if (left_ == 0 && !parseBufferedHead()) break;
      auto have = r_->BufferedBytes();
      if (have.empty()) break;
      const size_t n = size_t(std::min<uint64_t>({left_, uint64_t(have.size()), uint64_t(room.size() - got)}));
      std::memcpy(room.data() + got, have.data(), n);
      r_->DiscardBuffered(n);
      got += n;
      left_ -= n;
      if (left_ == 0) needCRLF_ = true;
    }
    return got;
  }

  // The CRLF ending the last chunk and the next head of a data chunk, when
  // they lie whole in the buffer; they are consumed only then.
  bool parseBufferedHead() {
    auto have = r_->BufferedBytes();
    std::string_view text(reinterpret_cast<const char*>(have.data()), have.size());
    size_t at = 0;
    if (needCRLF_) {
      if (text.starts_with("\r\n")) at = 2;
      else if (text.starts_with("\n")) at = 1;
      else return false;
    }
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    // The last chunk and anything malformed are left to nextChunk.
    auto size = tunnelChunkSize(text.substr(at, nl + 1 - at));
    if (!size || *size == 0) return false;
    r_->DiscardBuffered(nl + 1);
    needCRLF_ = false;
    left_ = *size;
    return true;
  }

  // Reads the end of the previous chunk and the next size line; the last
  // chunk and its trailer end the body.
  awaitable<Error> nextChunk() {
    std::string line;
    if (needCRLF_) {
      if (auto e = co_await readTunnelLine(*r_, line)) co_return e == ErrEof() ? errorf("unexpected EOF") : e;
      if (line != "\r\n" && line != "\n") co_return malformedChunked();
      needCRLF_ = false;
    }
    if (auto e = co_await readTunnelLine(*r_, line)) co_return e == ErrEof() ? errorf("unexpected EOF") : e;
    auto chunk = tunnelChunkSize(line);
    if (!chunk) co_return malformedChunked();
    const uint64_t size = *chunk;
    if (size == 0) {
      // Trailer lines up to the empty one.
      for (;;) {
        if (auto e = co_await readTunnelLine(*r_, line)) co_return e == ErrEof() ? errorf("unexpected EOF") : e;
        if (trimLineEnd(line).empty()) co_return ErrEof();
      }
    }
    left_ = size;
    co_return Error();
  }

  std::unique_ptr<net::BufferedReader> r_;
  uint64_t left_ = 0;
  bool needCRLF_ = false;
  Error err_;
};

class sizedBodyReader final : public requestBodyReader {
 public:
  sizedBodyReader(std::unique_ptr<net::BufferedReader> r, int64_t n) : r_(std::move(r)), left_(n) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (left_ == 0) co_return ErrEof();
    if (left_ > 0 && b.size() > uint64_t(left_)) b = b.first(size_t(left_));
    auto n = co_await r_->Read(b);
    if (!n.ok()) co_return n;
    if (left_ > 0) left_ -= int64_t(*n);
    co_return *n;
  }

 private:
  std::unique_ptr<net::BufferedReader> r_;
  int64_t left_;  // -1: up to the end of the connection
};

}  // namespace

bool isTunnelPath(std::string_view path) {
  return std::find(kDecoyPaths.begin(), kDecoyPaths.end(), path) != kDecoyPaths.end();
}

std::pair<std::string, bool> isAllowedBasePath(std::string_view pathRoot, std::string_view path) {
  auto [p, ok] = stripPathRoot(pathRoot, path);
  if (!ok) return {std::string(), false};
  bool allowed = isTunnelPath(p);
  return {std::move(p), allowed};
}

std::string pullChunk(std::span<const uint8_t> data, bool poll) {
  const size_t body = poll ? 4 * ((data.size() + 2) / 3) + 1 : data.size();
  char head[24];
  auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", body).out;
  const size_t hl = size_t(end - head);
  std::string out;
  // One byte of slack for the terminator the base64 encoder writes.
  out.resize(hl + body + 3);
  char* p = out.data();
  std::memcpy(p, head, hl);
  p += hl;
  if (poll) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), data.data(), int(data.size()));
    p += n;
    *p++ = '\n';
  } else if (!data.empty()) {
    std::memcpy(p, data.data(), data.size());
    p += data.size();
  }
  *p++ = '\r';
  *p++ = '\n';
  out.resize(size_t(p - out.data()));
  return out;
}

awaitable<Status> writePullChunk(StreamConn& w, std::span<const uint8_t> data, bool poll) {
  auto chunk = pullChunk(data, poll);
  auto r = co_await w.Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
  if (!r.ok()) co_return r.error();
  co_return Status();
}

namespace {

// Standard base64 with padding, two output characters per table look-up:
// the poll pull's lines are most of its cost.
size_t encodeBase64Lines(uint8_t* out, const uint8_t* in, size_t n) {
  static const auto pairs = [] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::array<uint8_t, 2>, 4096> t{};
    for (size_t i = 0; i < 4096; ++i) t[i] = {uint8_t(kAlphabet[i >> 6]), uint8_t(kAlphabet[i & 63])};
    return t;
  }();
  uint8_t* p = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(p, pairs[v >> 12].data(), 2);
    std::memcpy(p + 2, pairs[v & 0xfff].data(), 2);
    p += 4;
  }
  if (i < n) p += EVP_EncodeBlock(p, in + i, int(n - i));
  return size_t(p - out);
}

}  // namespace

pullChunkWriter::pullChunkWriter(bool poll)
    : poll_(poll), payload_(poll ? kPollPayload : kStreamPayload), buf_(kRoom + payload_ + 2) {
  if (poll_) text_.resize(kRoom + pollText(payload_) + 2);
}

// Lines of kPollLine bytes and one of the rest, each with its LF; no bytes
// make one blank line.
size_t pullChunkWriter::pollText(size_t n) {
  if (n == 0) return 1;
  const size_t whole = n / kPollLine, rest = n % kPollLine;
  return whole * (4 * ((kPollLine + 2) / 3) + 1) + (rest ? 4 * ((rest + 2) / 3) + 1 : 0);
}

awaitable<Status> pullChunkWriter::Write(StreamConn& w, size_t n) {
  n = std::min(n, payload_);
  std::span<const uint8_t> out;
  char head[kRoom];
  if (!poll_) {
    auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", n).out;
    size_t hl = size_t(end - head);
    uint8_t* start = buf_.data() + kRoom - hl;
    std::memcpy(start, head, hl);
    buf_[kRoom + n] = '\r';
    buf_[kRoom + n + 1] = '\n';
    out = {start, hl + n + 2};
  } else {
    auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", pollText(n)).out;
    size_t hl = size_t(end - head);
    uint8_t* p = text_.data();
    std::memcpy(p, head, hl);
    p += hl;
    for (size_t at = 0; at < n; at += kPollLine) {
      p += encodeBase64Lines(p, buf_.data() + kRoom + at, std::min(kPollLine, n - at));
      *p++ = '\n';
    }
    if (n == 0) *p++ = '\n';
    *p++ = '\r';
    *p++ = '\n';
    out = {text_.data(), size_t(p - text_.data())};
  }
  auto r = co_await w.Write(out);
  if (!r.ok()) co_return r.error();
  co_return Status();
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

std::string simpleHTTPResponse(int status, std::string_view body) {
  if (body.empty()) body = reasonPhrase(status);
  body = trimLineEnd(body);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reasonPhrase(status), body.size(), body);
}

awaitable<Status> writeSimpleHTTPResponse(StreamConn& w, int status, std::string_view body) {
  auto text = simpleHTTPResponse(status, body);
  auto r = co_await w.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!r.ok()) co_return r.error();
  co_return Status();
}

std::string authorizeHTTPResponse(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

std::string_view httpRequestHeader::Get(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

awaitable<readHeaderResult> readHTTPHeader(net::BufferedReader& r) {
  readHeaderResult out;
  httpRequestHeader head;
  bool first = true;
  std::string line;
  for (;;) {
    Error e = co_await readTunnelLine(r, line);
    bool tooLarge = out.consumed.size() + line.size() > kMaxTunnelHead;
    out.consumed.insert(out.consumed.end(), line.begin(), line.end());
    if (tooLarge) e = errorf("http header too large");
    if (e) {
      out.err = e;
      break;
    }
    std::string_view s = trimLineEnd(line);
    if (first) {
      first = false;
      size_t a = s.find(' ');
      size_t b = a == std::string_view::npos ? a : s.find(' ', a + 1);
      if (b == std::string_view::npos) {
        out.err = errorf("invalid request line");
        break;
      }
      head.method.assign(s.substr(0, a));
      head.target.assign(s.substr(a + 1, b - a - 1));
      head.proto.assign(s.substr(b + 1));
      continue;
    }
    if (s.empty()) {
      out.head = std::move(head);
      break;
    }
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lowerASCII(trimSpace(s.substr(0, colon)));
    if (name.empty()) continue;
    head.headers.try_emplace(std::move(name), trimSpace(s.substr(colon + 1)));
  }
  auto rest = r.BufferedBytes();
  out.buffered.assign(rest.begin(), rest.end());
  co_return out;
}

preBufferedConn::preBufferedConn(StreamConnPtr inner, std::vector<uint8_t> bytes, bool rejected)
    : inner_(std::move(inner)), recorded_(std::move(bytes)), rejected_(rejected) {}

awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> b) {
  if (pos_ < recorded_.size()) {
    size_t n = std::min(b.size(), recorded_.size() - pos_);
    std::memcpy(b.data(), recorded_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  co_return co_await inner_->Read(b);
}

std::optional<std::vector<uint8_t>> preBufferedConn::GetBufferedAndRecorded() const {
  if (recorded_.empty()) return std::nullopt;
  return recorded_;
}

std::shared_ptr<preBufferedConn> newPreBufferedConn(StreamConnPtr c, std::span<const uint8_t> bytes) {
  return std::make_shared<preBufferedConn>(std::move(c), std::vector<uint8_t>(bytes.begin(), bytes.end()), false);
}

std::shared_ptr<preBufferedConn> newRejectedPreBufferedConn(StreamConnPtr c, std::span<const uint8_t> bytes) {
  return std::make_shared<preBufferedConn>(std::move(c), std::vector<uint8_t>(bytes.begin(), bytes.end()), true);
}

requestBodyReaderPtr newChunkedBodyReader(std::unique_ptr<net::BufferedReader> r) {
  return std::make_unique<chunkedBodyReader>(std::move(r));
}

requestBodyReaderPtr newSizedBodyReader(std::unique_ptr<net::BufferedReader> r, int64_t n) {
  return std::make_unique<sizedBodyReader>(std::move(r), n);
}

Result<requestBodyReaderPtr> newRequestBodyReader(StreamConnPtr c, const httpRequestHeader& head) {
  auto r = std::make_unique<net::BufferedReader>(std::move(c), 32768);
  if (lowerASCII(head.Get("transfer-encoding")).find("chunked") != std::string::npos)
    return newChunkedBodyReader(std::move(r));
  auto cl = trimSpace(head.Get("content-length"));
  if (head.Get("content-length").empty()) return newSizedBodyReader(std::move(r), -1);
  // A decimal 64-bit count, an optional sign as the usual parsers take it;
  // negative values are refused below.
  std::string_view digits = cl;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errorf("invalid content-length");
  uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return errorf("invalid content-length");
    if (v > (uint64_t(INT64_MAX) - uint64_t(ch - '0')) / 10) return errorf("invalid content-length");
    v = v * 10 + uint64_t(ch - '0');
  }
  if (neg && v != 0) return errorf("invalid content-length");
  return newSizedBodyReader(std::move(r), int64_t(v));
}

awaitable<Result<std::vector<uint8_t>>> readBodyLimited(requestBodyReader& r, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32768);
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = co_await r.Read(std::span<uint8_t>(buf.data(), want));
    if (!n.ok()) {
      if (n.error() == ErrEof()) break;
      co_return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

namespace {

// The four-character groups of standard base64 decoded through one table
// per position: each group is four loads and an OR, and a character outside
// the alphabet sets bit 24 of the OR.
struct pollBase64Tables {
  std::array<std::array<uint32_t, 256>, 4> t{};
  pollBase64Tables() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (auto& row : t) row.fill(uint32_t(1) << 24);
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = uint8_t(kAlphabet[v]);
      t[0][c] = v << 18, t[1][c] = v << 12, t[2][c] = v << 6, t[3][c] = v;
    }
  }
};

// Whether every group of in (n a multiple of 4, no padding) decoded into out.
bool decodeBase64Groups(const uint8_t* in, size_t n, uint8_t* out) {
  static const pollBase64Tables tables;
  const auto& t = tables.t;
  uint32_t bad = 0;
  for (size_t i = 0; i < n; i += 4, out += 3) {
    const uint32_t x = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
    bad |= x;
    out[0] = uint8_t(x >> 16), out[1] = uint8_t(x >> 8), out[2] = uint8_t(x);
  }
  return (bad >> 24) == 0;
}

// A line of the plain form (alphabet characters, padding only at the end,
// whole groups) decoded here; anything else is left to the general decoder
// and its errors.
std::optional<std::vector<uint8_t>> decodeCanonicalBase64Line(std::string_view line) {
  if (line.empty() || line.size() % 4 != 0 || line.size() > (size_t(1) << 30)) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && line[line.size() - 1 - pad] == '=') ++pad;
  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  const size_t whole = pad ? line.size() - 4 : line.size();
  std::vector<uint8_t> out(line.size() / 4 * 3);
  if (!decodeBase64Groups(in, whole, out.data())) return std::nullopt;
  if (pad) {
    // The last group with its padding read as 'A'; the bytes it stands for
    // are dropped.
    uint8_t last[4] = {in[whole], in[whole + 1], pad == 2 ? uint8_t('A') : in[whole + 2], uint8_t('A')};
    if (!decodeBase64Groups(last, 4, out.data() + whole / 4 * 3)) return std::nullopt;
    out.resize(out.size() - pad);
  }
  return out;
}

}  // namespace

pollUpload decodePollUpload(std::span<const uint8_t> body) {
  pollUpload out;
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = trimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (auto fast = decodeCanonicalBase64Line(line)) {
      out.pieces.push_back(std::move(*fast));
      continue;
    }
    auto d = structure::text::DecodeBase64(line);
    if (!d.ok()) {
      out.err = d.error();
      return out;
    }
    out.pieces.push_back(std::move(*d));
  }
  return out;
}

pollLineReader::Fed pollLineReader::Feed(std::span<const uint8_t> b) {
  Fed out;
  for (size_t i = 0; i < b.size();) {
    const uint8_t* start = b.data() + i;
    auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', b.size() - i));
    const size_t take = nl ? size_t(nl - start) : b.size() - i;
    // A line that lies whole in b is decoded where it is.
    const bool inPlace = nl && line_.empty();
    if (!inPlace) line_.append(reinterpret_cast<const char*>(start), take);
    i += take;
    if ((inPlace ? take : line_.size()) > kMaxLine) {
      out.tooLong = errorf("bufio.Scanner: token too long");
      return out;
    }
    if (!nl) break;
    ++i;
    std::string_view t = inPlace ? std::string_view(reinterpret_cast<const char*>(start), take) : std::string_view(line_);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = trimSpace(t);
    if (!t.empty()) {
      auto up = decodePollUpload({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
      for (auto& p : up.pieces) out.pieces.push_back(std::move(p));
      if (up.err) {
        out.undecodable = up.err;
        return out;
      }
    }
    line_.clear();
  }
  return out;
}

}  // namespace krav::transport::sudoku::tunnel
