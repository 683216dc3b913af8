/*
 * Wraps a stream so that its first bytes each way look like an HTTP upgrade or a TLS handshake,
 * with a client and a server class for each. First-message flags in each object switch it from the
 * opening exchange to the steady state, which is raw bytes in HTTP mode and application-data
 * records in TLS mode. The TLS readers skip the peer's opening message by fixed byte counts, so
 * the two message builders and the skip counts in the Read methods have to change together.
 * Payload left over from an opening message or a partly read record is delivered before the stream
 * is read further.
 */
#include "transport/simpleobfs/simpleobfs.hpp"

#include "net/conn/io.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

namespace krav::transport::simpleobfs {

namespace {

using shadowsocks::RandomFill;
using Bytes = std::vector<uint8_t>;

// Sixteen bytes encode to 24 characters, the last two being = padding, which is kept.
// EVP_EncodeBlock also writes a closing NUL, so out needs at least 25 bytes.
std::string base64URL16() {
  uint8_t raw[16];
  RandomFill(raw);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, raw, 16);
  std::string s(reinterpret_cast<char*>(out), size_t(n));
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Returns 0 to hi with both ends included. The generator is per thread, so no lock is needed; it
// serves only for the version numbers in the headers, while keys and random fields come from
// RandomFill.
int uniform(int hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, hi)(rng);
}

// Hands out bytes held back from an earlier read.
struct Pending {
  Bytes buf;
  size_t off = 0;
  bool Has() const { return off < buf.size(); }
  // Needs off to be no larger than buf.size(), or the subtraction wraps. Draining the buffer
  // resets both fields, which is what sends the next Read back to the stream.
  size_t Take(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf.size() - off);
    std::memcpy(b.data(), buf.data() + off, n);
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    return n;
  }
};

// Returns the offset just past the blank line, so the header's own length, or npos while it is
// incomplete. "A\r\n\r\nxy" gives 5, the index of x.
size_t findHeaderEnd(std::span<const uint8_t> b) {
  static constexpr std::string_view end = "\r\n\r\n";
  auto it = std::search(b.begin(), b.end(), end.begin(), end.end());
  return it == b.end() ? std::string::npos : size_t(it - b.begin()) + 4;
}

class httpObfs final : public StreamConn {
 public:
  httpObfs(StreamConnPtr c, std::string host, std::string port)
      : c_(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    // Only the first write carries the request header, with the payload as its body in the same
    // write. The flag is cleared before the write, so a failed attempt is not followed by a second
    // header.
    if (!firstRequest_) co_return co_await c_->Write(d);
    firstRequest_ = false;
    std::string head = "GET / HTTP/1.1\r\nHost: ";
    head += port_ == "80" ? host_ : host_ + ":" + port_;
    head += fmt::format("\r\nUser-Agent: curl/7.{}.{}\r\n", uniform(53), uniform(1));
    if (!d.empty()) head += fmt::format("Content-Length: {}\r\n", d.size());
    head += "Connection: Upgrade\r\nSec-Websocket-Key: " + base64URL16() + "\r\nUpgrade: websocket\r\n\r\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), d.begin(), d.end());
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    // Reports the payload's size and not the larger number of bytes sent, since the caller counts
    // only what it handed in.
    co_return d.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.Has()) co_return pending_.Take(b);
    if (!firstResponse_) co_return co_await c_->Read(b);
    // The header may come in pieces; gather it up to a bound.
    Bytes head(kMaxResponseHeader);
    size_t have = 0;
    for (;;) {
      if (have == head.size()) co_return ErrEof();
      auto n = co_await c_->Read(std::span<uint8_t>(head.data() + have, head.size() - have));
      if (!n.ok()) co_return n.error();
      have += *n;
      // The search starts over from the first byte each time, so a blank line split between two
      // reads is still found.
      size_t end = findHeaderEnd(std::span<const uint8_t>(head.data(), have));
      if (end == std::string::npos) continue;
      firstResponse_ = false;
      pending_.buf.assign(head.begin() + long(end), head.begin() + long(have));
      pending_.off = 0;
      // A header with no payload behind it gives a count of zero without an error, so callers must
      // not take zero for the end of the stream. The flag is already cleared, and the next Read
      // goes straight to c_.
      if (!pending_.Has()) {
        pending_.buf.clear();
        co_return size_t(0);
      }
      co_return pending_.Take(b);
    }
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::string host_, port_;
  Pending pending_;
  bool firstRequest_ = true, firstResponse_ = true;
};

// Drawn once per process, so that each response names the same nginx version, as one real server
// would.
std::pair<int, int> nginxVersion() {
  static const std::pair<int, int> v{uniform(10), uniform(11)};
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class httpObfsServer final : public StreamConn {
 public:
  explicit httpObfsServer(StreamConnPtr c) : c_(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.Has()) co_return pending_.Take(b);
    if (!firstRequest_) co_return co_await c_->Read(b);
    // One request: its header, then its body by Content-Length; what came
    // in behind it is delivered afterwards.
    Bytes head;
    uint8_t chunk[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      // The size is checked before each read of up to 4096 bytes, so the buffer can pass 65536 by
      // one chunk before the request is refused.
      if (head.size() > 65536) co_return Error::New("http obfs: request header too long");
      auto n = co_await c_->Read(chunk);
      if (!n.ok()) co_return n.error();
      head.insert(head.end(), chunk, chunk + *n);
      end = findHeaderEnd(head);
    }
    // A view into head, which must not grow or move while text and the pieces cut from it are in
    // use. It ends with the blank line, so each search for a line end in the loop succeeds, and
    // the last line seen is empty and skipped for want of a colon.
    std::string_view text(reinterpret_cast<const char*>(head.data()), end);
    size_t lineEnd = text.find("\r\n");
    std::string_view requestLine = text.substr(0, lineEnd);
    bool get = requestLine.starts_with("GET ");
    std::string connection;
    bool haveConnection = false;
    size_t length = 0;
    size_t pos = lineEnd + 2;
    while (pos < text.size()) {
      size_t e = text.find("\r\n", pos);
      std::string_view line = text.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Only the first Connection header counts, and of it only the part before a comma: "Upgrade,
      // HTTP2-Settings" gives "Upgrade". Header names match in any case, but this value is
      // compared exactly.
      if (name == "connection" && !haveConnection) {
        haveConnection = true;
        connection = std::string(value.substr(0, value.find(',')));
      } else if (name == "content-length") {
        length = size_t(std::strtoull(std::string(value).c_str(), nullptr, 10));
      }
    }
    if (!get || connection != "Upgrade") co_return ErrEof();
    Bytes rest(head.begin() + long(end), head.end());
    // Completes a body that came in part: with a Content-Length of 100 and 40 bytes already here,
    // the next 60 are read in behind them. If more than length arrived, the surplus stays in rest
    // and is delivered with the body.
    if (rest.size() < length) {
      size_t had = rest.size();
      rest.resize(length);
      if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(rest.data() + had, length - had)); !st.ok())
        co_return st.error();
    }
    firstRequest_ = false;
    pending_.buf = std::move(rest);
    pending_.off = 0;
    if (!pending_.Has()) co_return size_t(0);
    co_return pending_.Take(b);
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    // The response head goes out by itself ahead of the payload, and the flag is cleared only once
    // that write succeeds. An empty first write therefore sends just the head.
    if (firstResponse_) {
      auto [a, v] = nginxVersion();
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char date[64];
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
      std::string head = fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
          a, v, date, base64URL16());
      auto w = co_await c_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      if (!w.ok()) co_return w.error();
      firstResponse_ = false;
    }
    if (d.empty()) co_return size_t(0);
    co_return co_await c_->Write(d);
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  Pending pending_;
  bool firstRequest_ = true, firstResponse_ = true;
};

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Big-endian, as TLS wants its numbers: the shifts run 24, 16, 8, 0. It fills the first four of
// the 32 bytes of a hello's random, and putRandom adds the other 28.
void putTime(Bytes& b) {
  uint32_t t = uint32_t(std::time(nullptr));
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(t >> (8 * i)));
}

void putRandom(Bytes& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  RandomFill(std::span<uint8_t>(b.data() + at, n));
}

// Record-layer reads shared by both TLS sides.
class tlsReader {
 public:
  explicit tlsReader(StreamConn& c) : c_(c) {}

  // skip covers everything up to the two-byte length in front of the payload. When b is too small
  // for the payload, one read delivers a part and remain keeps the rest: a 16384-byte record read
  // into 4096 bytes leaves 12288 if the read fills b. Callers have to drain remain through
  // readRemain first, or payload bytes would be taken for a header.
  awaitable<Result<size_t>> read(std::span<uint8_t> b, size_t skip) {
    if (skip > 0) {
      Bytes scratch(skip);
      if (auto st = co_await net::ReadFull(c_, scratch); !st.ok()) co_return st.error();
    }
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(c_, len); !st.ok()) co_return st.error();
    size_t l = size_t(len[0] << 8 | len[1]);
    if (b.size() < l) {
      auto n = co_await c_.Read(b);
      if (!n.ok()) co_return n.error();
      remain = l - *n;
      co_return *n;
    }
    if (auto st = co_await net::ReadFull(c_, b.first(l)); !st.ok()) co_return st.error();
    co_return l;
  }

  awaitable<Result<size_t>> readRemain(std::span<uint8_t> b) {
    size_t n = std::min(remain, b.size());
    if (auto st = co_await net::ReadFull(c_, b.first(n)); !st.ok()) co_return st.error();
    remain -= n;
    co_return n;
  }

  size_t remain = 0;

 private:
  // A reference only, so the stream must outlive the reader. The two classes below ensure this by
  // owning the stream in c_, declared before r_.
  StreamConn& c_;
};

// Cuts d into pieces of at most kMaxRecord: 40000 bytes go out as 16384, 16384 and 7232. If first
// is set, the first piece travels inside the opening message; the flag is cleared before the
// write, so a failure does not bring a second opening. Empty input sends nothing and leaves first
// as it was.
awaitable<Result<size_t>> writeRecords(StreamConn& c, std::span<const uint8_t> d, bool& first,
                                       const std::function<Bytes(std::span<const uint8_t>)>& firstMsg) {
  size_t done = 0;
  Bytes rec;
  while (done < d.size()) {
    auto piece = d.subspan(done, std::min(kMaxRecord, d.size() - done));
    if (first) {
      first = false;
      auto msg = firstMsg(piece);
      auto w = co_await c.Write(msg);
      if (!w.ok()) co_return w.error();
    } else {
      rec.assign({0x17, 0x03, 0x03, uint8_t(piece.size() >> 8), uint8_t(piece.size())});
      rec.insert(rec.end(), piece.begin(), piece.end());
      auto w = co_await c.Write(rec);
      if (!w.ok()) co_return w.error();
    }
    done += piece.size();
  }
  co_return d.size();
}

class tlsObfs final : public StreamConn {
 public:
  tlsObfs(StreamConnPtr c, std::string server) : c_(std::move(c)), server_(std::move(server)), r_(*c_) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    co_return co_await writeRecords(*c_, d, firstRequest_,
                                    [this](std::span<const uint8_t> p) { return MakeClientHelloMsg(p, server_); });
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (r_.remain > 0) co_return co_await r_.readRemain(b);
    if (firstResponse_) {
      firstResponse_ = false;
      // 105 bytes stand before the payload length in MakeServerHello: 96 for the ServerHello
      // record, 6 for the change-cipher-spec record, and 3 for the type and version of the record
      // holding the payload. Later records have only those last 3 to skip.
      co_return co_await r_.read(b, 105);
    }
    co_return co_await r_.read(b, 3);
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::string server_;
  tlsReader r_;
  bool firstRequest_ = true, firstResponse_ = true;
};

class tlsObfsServer final : public StreamConn {
 public:
  explicit tlsObfsServer(StreamConnPtr c) : c_(std::move(c)), r_(*c_) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> d) override {
    co_return co_await writeRecords(*c_, d, firstResponse_, [](std::span<const uint8_t> p) { return MakeServerHello(p); });
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (r_.remain > 0) co_return co_await r_.readRemain(b);
    if (firstRequest_) {
      firstRequest_ = false;
      // 140 bytes lead up to the ticket's length in MakeClientHelloMsg: 5 of record header, 4 of
      // handshake header, 129 from the version through the extensions length, and 2 of extension
      // type.
      co_return co_await r_.read(b, 140);
    }
    // The extensions behind the ticket are still unread at this point. They can be skipped only
    // after the whole ticket has been delivered, which the remain check above ensures, and only
    // once, before the first ordinary record.
    if (!sessionTicketDone_) {
      sessionTicketDone_ = true;
      if (auto st = co_await skipOtherExts(); !st.ok()) co_return st.error();
    }
    co_return co_await r_.read(b, 3);
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  // The server name by its own length, which must agree with the lengths
  // of its extension and list; then the five fixed extensions.
  awaitable<Status> skipOtherExts() {
    uint8_t h[9];
    if (auto st = co_await net::ReadFull(*c_, h); !st.ok()) co_return st.error();
    // h holds the extension type, its length, the list length, a name type byte and the name
    // length. For an 11-byte name the three lengths must be 16, 14 and 11.
    size_t extLen = size_t(h[2] << 8 | h[3]), listLen = size_t(h[4] << 8 | h[5]), s = size_t(h[7] << 8 | h[8]);
    if (extLen != s + 5 || listLen != s + 3) co_return Error::New("tls obfs: malformed server name extension");
    // The name, then 66 bytes of fixed extensions: 8 + 14 + 36 + 4 + 4. Another extension in
    // MakeClientHelloMsg would have to be added to this count.
    Bytes skip(s + 66);
    if (auto st = co_await net::ReadFull(*c_, skip); !st.ok()) co_return st.error();
    co_return Status();
  }

  StreamConnPtr c_;
  tlsReader r_;
  bool firstRequest_ = true, sessionTicketDone_ = false, firstResponse_ = true;
};

constexpr uint16_t kSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                                0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                                0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};

}  // namespace

// Each length field counts what follows it, so the constants step down together: 217 bytes in all,
// 212 after the record header, 208 after the handshake header and 79 of extensions, each plus
// payload and name. With 100 bytes of payload and an 11-byte name the record length is 323. The
// lengths have 16 bits, so payload and name must fit in them; writeRecords passes at most
// kMaxRecord bytes of payload.
Bytes MakeClientHelloMsg(std::span<const uint8_t> payload, const std::string& server) {
  size_t d = payload.size(), s = server.size();
  Bytes b;
  b.reserve(217 + d + s);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  put16(b, 212 + d + s);
  b.push_back(0x01);
  b.push_back(0);
  put16(b, 208 + d + s);
  b.insert(b.end(), {0x03, 0x03});
  putTime(b);
  putRandom(b, 28);
  b.push_back(32);
  putRandom(b, 32);
  // 28 suites of two bytes each; a change to kSuites has to be carried into this number, the
  // lengths above and the server's skip.
  put16(b, 56);
  for (uint16_t c : kSuites) put16(b, c);
  b.insert(b.end(), {0x01, 0x00});
  put16(b, 79 + d + s);
  // The ticket extension has to come first, as the server finds the payload at a fixed offset. The
  // server name follows directly, because skipOtherExts expects it there.
  b.insert(b.end(), {0x00, 0x23});
  put16(b, d);
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.end(), {0x00, 0x00});
  put16(b, s + 5);
  put16(b, s + 3);
  b.push_back(0);
  put16(b, s);
  b.insert(b.end(), server.begin(), server.end());
  b.insert(b.end(), {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});
  b.insert(b.end(), {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  b.insert(b.end(), {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  // Five hash values times three signature values make 15 pairs, or 30 bytes, matching the 0x1E
  // written just before; 0x20 adds the two bytes of that list length.
  for (uint8_t hash = 6; hash >= 2; --hash)
    for (uint8_t sig = 1; sig <= 3; ++sig) b.insert(b.end(), {hash, sig});
  b.insert(b.end(), {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return b;
}

// The lengths are constants because the payload lies outside the ServerHello: 0x5B is 91 bytes of
// handshake message, and 0x57 is the same less its 4-byte header. The payload goes into a third
// record, made to look like the encrypted handshake message that follows a change of cipher.
Bytes MakeServerHello(std::span<const uint8_t> payload) {
  Bytes b = {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
  putTime(b);
  putRandom(b, 28);
  b.push_back(32);
  putRandom(b, 32);
  b.insert(b.end(), {0xCC, 0xA8, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B,
                     0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
  put16(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

StreamConnPtr NewHTTPObfs(StreamConnPtr c, std::string host, std::string port) {
  return std::make_shared<httpObfs>(std::move(c), std::move(host), std::move(port));
}
StreamConnPtr NewHTTPObfsServer(StreamConnPtr c) { return std::make_shared<httpObfsServer>(std::move(c)); }
StreamConnPtr NewTLSObfs(StreamConnPtr c, std::string server) {
  return std::make_shared<tlsObfs>(std::move(c), std::move(server));
}
StreamConnPtr NewTLSObfsServer(StreamConnPtr c) { return std::make_shared<tlsObfsServer>(std::move(c)); }

}  // namespace krav::transport::simpleobfs
