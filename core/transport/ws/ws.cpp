/*
 * Carries a byte stream over WebSocket frames, or over the bare connection once an HTTP upgrade is
 * done, for clients and servers. A client enters through StreamWebsocketConn, which either runs
 * Handshake at once or returns a stream that runs it on the first write, with that write's first
 * bytes inside the request. A server reads the head with ReadUpgradeRequest and then passes it to
 * StreamUpgradedWebsocketConn, which answers and puts early data in front of the stream. In framed
 * mode websocketConn does the rest: reads go through one read-ahead buffer, and a lock keeps data
 * frames and the replies sent by the reader from mixing.
 */
#include "transport/ws/ws.hpp"

#include "common/buf/buffer.hpp"
#include "common/log/log.hpp"
#include "common/structure/text.hpp"
#include "common/url.hpp"
#include "net/conn/cached_conn.hpp"
#include "net/conn/deadline_conn.hpp"
#include "net/conn/early_conn.hpp"
#include "net/conn/handshake.hpp"
#include "net/conn/io.hpp"
#include "net/conn/websocket.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/tls/tls.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <random>

namespace krav::transport::ws {

namespace {

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it. A line
// break in a name or value would let it start a header line of its own.
bool UnsafeText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

uint32_t FastRand32() {
  // One generator per thread, so that drawing a mask needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

std::string Base64RawURL(std::span<const uint8_t> b) {
  std::string s = structure::text::EncodeBase64(b.data(), b.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Swaps in the URL-safe alphabet: the bytes 0xFB 0xFF encode as "+/8=" and leave here as "-_8".
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Standard or URL-safe, padded or not.
Result<std::vector<uint8_t>> DecodeBase64Any(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c == '=') continue;
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // One character left over carries 6 bits, too few for a byte. Two or three left over are padded
  // back to four, so "-_8" becomes "+/8=" before decoding.
  if (s.size() % 4 == 1) return Error::New("illegal base64 data");
  while (s.size() % 4) s.push_back('=');
  return structure::text::DecodeBase64(s);
}

// A head up to and including its empty line, at most kMaxHeadSize bytes.
awaitable<Result<std::string>> ReadHead(net::BufferedConn& c) {
  std::string head;
  for (;;) {
    // Read byte by byte, so that whatever follows the empty line stays in c for the stream built
    // on it.
    auto b = co_await c.ReadByte();
    if (!b.ok()) {
      // An end before the first byte is a plain EOF; within a head it is an unexpected one.
      if (!head.empty() && b.error().Is(ErrEof())) co_return net::ErrUnexpectedEof();
      co_return b.error();
    }
    head.push_back(char(*b));
    if (head.size() > kMaxHeadSize) co_return Error::New("http: header too large");
    // Lines may end in a bare "\n" as well as in "\r\n".
    if (head.ends_with("\n\r\n") || head.ends_with("\n\n")) co_return head;
  }
}



// Gives each "name: value" line after the status line to f, both trimmed.
Error ForEachHeaderLine(std::string_view head, const std::function<Status(std::string_view, std::string_view)>& f) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  // The search begins at the first line break, which skips the status line.
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    size_t colon = line.find(':');
    // This also passes over the empty line that ends the head.
    if (colon == std::string_view::npos) continue;
    // The first error from f stops the walk and is returned.
    if (auto st = f(trim(line.substr(0, colon)), trim(line.substr(colon + 1))); !st.ok()) return st.error();
  }
  return Error();
}

}  // namespace

// ---- framing ----

websocketConn::websocketConn(StreamConnPtr conn, bool isServer) : conn_(std::move(conn)), isServer_(isServer) {}

// Builds the whole frame, header and payload, in one buffer, so that it goes out in a single write
// with the fin bit set. Write uses it for data, and nextFrame for pongs and close replies.
awaitable<Status> websocketConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  // RFC 6455 has clients mask each frame they send and servers none.
  bool masked = !isServer_;
  uint32_t mask = masked ? FastRand32() : 0;
  size_t hl = FrameHeaderLen(payload.size(), masked);
  auto b = buf::Buffer::NewSize(hl + payload.size());
  auto out = b.Extend(hl + payload.size());
  PutFrameHeader(out.data(), uint8_t(0x80 | opcode), masked, mask, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + hl);
  if (masked) net::MaskWebSocket(mask, out.subspan(hl));
  // Taken only once the frame is ready. A reader answering a ping can send at the same time as a
  // writer, and the lock keeps their frames apart.
  auto guard = co_await writeMu_.Lock();
  co_return co_await conn_->WriteBuffer(std::move(b));
}

// One call makes one binary frame. The count returned is that of the payload, without the header.
awaitable<Result<size_t>> websocketConn::Write(std::span<const uint8_t> b) {
  auto st = co_await writeFrame(kOpBinary, b);
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

// Sends the buffer as one binary frame without copying it when the header fits in its spare room.
// With 300 bytes from a client the header takes 8: a Start() of 8 or more is used as it is, while
// a Start() of 4 with 10 bytes free goes through Reserve first.
awaitable<Status> websocketConn::WriteBuffer(buf::Buffer&& b) {
  // Moved into the coroutine, so the data lives on while it waits for the lock and the write.
  buf::Buffer own = std::move(b);
  size_t n = own.Len();
  bool masked = !isServer_;
  size_t hl = FrameHeaderLen(n, masked);
  if (own.Start() < hl && own.FreeLen() + own.Start() < hl) {
    // No room for the header: one copy.
    auto w = co_await Write(own.Bytes());
    if (!w.ok()) co_return w.error();
    co_return Status();
  }
  uint32_t mask = masked ? FastRand32() : 0;
  // Masks the caller's bytes in place, which is allowed as the buffer was handed over. It must
  // come before ExtendHeader, or the header would be masked too.
  if (masked) net::MaskWebSocket(mask, own.Bytes());
  if (own.Start() < hl) own.Reserve(hl);
  auto head = own.ExtendHeader(hl);
  PutFrameHeader(head.data(), 0x80 | kOpBinary, masked, mask, n);
  auto guard = co_await writeMu_.Lock();
  co_return co_await conn_->WriteBuffer(std::move(own));
}

// Reads until at least n unread bytes lie in one piece at roff_. n must not exceed the size of
// rbuf_; the callers ask for a frame header, a control payload of up to 125 bytes, or 1. The
// unread bytes may move, so pointers into rbuf_ taken before the call are no longer valid.
awaitable<Status> websocketConn::fillRaw(size_t n) {
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  while (rend_ - roff_ < n) {
    if (roff_ == rend_) {
      roff_ = rend_ = 0;
    } else if (roff_ + n > rbuf_.size() || rbuf_.size() - rend_ < kReadAhead / 4) {
      std::memmove(rbuf_.data(), rbuf_.data() + roff_, rend_ - roff_);
      rend_ -= roff_;
      roff_ = 0;
    }
    auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!r.ok()) {
      // Bytes left over at the end of the stream mean that it broke off inside something.
      if (rend_ > roff_ && r.error().Is(ErrEof())) co_return net::ErrUnexpectedEof();
      co_return r.error();
    }
    rend_ += *r;
  }
  co_return Status();
}

// Copies what the frame, dst and the buffer all allow: with 100 bytes left in the frame, 40 in dst
// and 70 buffered it takes 40 and leaves remain_ at 60.
size_t websocketConn::takeFrameBytes(std::span<uint8_t> dst) {
  size_t n = size_t(std::min<uint64_t>({remain_, uint64_t(dst.size()), uint64_t(rend_ - roff_)}));
  if (n == 0) return 0;
  std::memcpy(dst.data(), rbuf_.data() + roff_, n);
  // A frame may be cut at a place that is no multiple of 4, so the mask returned for the next byte
  // is kept for the next piece.
  if (masked_) mask_ = net::MaskWebSocket(mask_, dst.first(n));
  roff_ += n;
  remain_ -= n;
  if (remain_ == 0) inFrame_ = false;
  return n;
}

// Starts the next data frame from the bytes at hand, without reading from conn_. Call it only when
// no frame is in progress. On false or an error roff_ has not moved, so nextFrame meets the same
// header again and can wait for more bytes or answer a control frame.
Result<bool> websocketConn::bufferedDataFrame() {
  FrameHeader h;
  auto need = ParseFrameHeader(std::span<const uint8_t>(rbuf_.data() + roff_, rend_ - roff_), h);
  if (!need.ok()) return need.error();
  if (*need != 0 || (h.opcode != kOpText && h.opcode != kOpBinary)) return false;
  roff_ += h.size;
  remain_ = h.length;
  masked_ = h.masked;
  mask_ = h.mask;
  // An empty frame is finished at once, so the loop in Read goes on to the header after it.
  inFrame_ = remain_ > 0;
  return true;
}

// Advances to the payload of the next text or binary frame and answers control frames on the way.
// Pings are therefore answered only while somebody reads.
awaitable<Status> websocketConn::nextFrame() {
  for (;;) {
    FrameHeader h;
    // Each round asks for the length that the parser named. From an empty buffer that is first 2
    // and then, if needed, the full header size.
    for (;;) {
      auto need = ParseFrameHeader(std::span<const uint8_t>(rbuf_.data() + roff_, rend_ - roff_), h);
      if (!need.ok()) co_return need.error();
      if (*need == 0) break;
      if (auto st = co_await fillRaw(*need); !st.ok()) co_return st.error();
    }
    roff_ += h.size;
    if (h.opcode & 0x8) {
      // With an empty payload this returns at once. An end of stream here comes after a header, so
      // it is not a clean one.
      if (auto st = co_await fillRaw(size_t(h.length)); !st.ok())
        co_return st.error().Is(ErrEof()) ? net::ErrUnexpectedEof() : st.error();
      uint8_t payload[125];
      std::span<uint8_t> p(payload, size_t(h.length));
      std::memcpy(p.data(), rbuf_.data() + roff_, p.size());
      roff_ += p.size();
      if (h.masked) net::MaskWebSocket(h.mask, p);
      if (h.opcode == kOpPing) {
        // The pong returns the ping's payload, unmasked above and masked again by writeFrame if
        // this side is the client.
        auto st = co_await writeFrame(kOpPong, p);
        if (!st.ok()) co_return st.error();
      } else if (h.opcode == kOpClose) {
        // Makes later reads return EOF without touching the connection.
        closed_ = true;
        // The peer's close frame is answered with its status, then the
        // stream ends.
        (void)co_await writeFrame(kOpClose, p.subspan(0, std::min<size_t>(p.size(), 2)));
        co_return ErrEof();
      }
      continue;
    }
    if (h.opcode != kOpText && h.opcode != kOpBinary) {
      // Continuation frames and unknown opcodes are dropped whole.
      for (uint64_t n = h.length; n > 0;) {
        if (roff_ == rend_)
          if (auto st = co_await fillRaw(1); !st.ok())
            co_return st.error().Is(ErrEof()) ? net::ErrUnexpectedEof() : st.error();
        // Skipped in steps as it arrives, so a frame larger than rbuf_ can be dropped too.
        size_t step = size_t(std::min<uint64_t>(n, rend_ - roff_));
        roff_ += step;
        n -= step;
      }
      continue;
    }
    remain_ = h.length;
    masked_ = h.masked;
    mask_ = h.mask;
    // Set for an empty frame as well; Read sees remain_ at 0, clears it and asks for the next
    // frame.
    inFrame_ = true;
    co_return Status();
  }
}

awaitable<Result<size_t>> websocketConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  for (;;) {
    if (closed_) co_return ErrEof();
    if (inFrame_ && remain_ > 0) {
      if (roff_ == rend_) {
        // Nothing buffered: a large frame goes straight into b, a small one
        // through the read-ahead with the headers after it.
        if (remain_ >= kReadAhead / 2 && b.size() >= kReadAhead / 2) {
          // Capped at remain_, so that the next frame's header is not read into b as if it were
          // payload.
          size_t want = size_t(std::min<uint64_t>(remain_, b.size()));
          auto n = co_await conn_->Read(b.first(want));
          if (!n.ok()) co_return n.error();
          if (masked_) mask_ = net::MaskWebSocket(mask_, b.first(*n));
          remain_ -= *n;
          if (remain_ == 0) inFrame_ = false;
          co_return *n;
        }
        if (auto st = co_await fillRaw(1); !st.ok()) co_return st.error();
      }
      break;
    }
    inFrame_ = false;
    auto st = co_await nextFrame();
    if (!st.ok()) co_return st.error();
    // An empty data frame gives nothing; the loop reads the next one.
  }
  // The data frames already read whole (or in part) follow while b has
  // room: a peer that sends small frames costs one write downstream for
  // several.
  size_t n = 0;
  // With room for 100 bytes and frames of 30 and 50 buffered before a ping, this returns 80 and
  // leaves the ping to the next Read.
  for (;;) {
    n += takeFrameBytes(b.subspan(n));
    // If inFrame_ is still set although b has room, the buffer has run dry; the rest of the frame
    // comes with a later call.
    if (n == b.size() || inFrame_) break;
    auto more = bufferedDataFrame();
    if (!more.ok() || !*more) break;  // a bad header fails the next read
  }
  co_return n;
}

namespace {
// Holds the connection and the frame by value, since it runs as its own task and may outlive the
// websocketConn that started it.
awaitable<void> sendCloseAndClose(std::shared_ptr<StreamConn> conn, std::vector<uint8_t> frame) {
  (void)co_await conn->Write(frame);
  (void)conn->Close();
}
}  // namespace

Error websocketConn::Close() {
  (void)conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  // The close frame goes out without waiting for a writer in progress: a
  // Close from another thread must not block.
  uint8_t status[2] = {0x03, 0xE8};
  // The status bytes 0x03 0xE8 are 1000 in big-endian order, the code for a normal closure.
  auto frame = EncodeFrame(kOpClose, true, !isServer_, isServer_ ? 0 : FastRand32(), status);
  // If a writer holds the lock, the connection is closed with no close frame, which could
  // otherwise land in the middle of the writer's frame.
  if (writeMu_.TryLock()) {
    Spawn(sendCloseAndClose(conn_, std::move(frame)), "websocket close");
    writeMu_.Unlock();
  } else {
    (void)conn_->Close();
  }
  return Error();
}

// ---- client ----

namespace {

struct Prepared {
  std::string path;   // path and query, "/" first
  std::string target;  // for messages
};

Result<Prepared> PrepareTarget(const WebsocketConfig& cfg) {
  auto u = url::ParseURL(cfg.Path);
  if (!u.ok()) return wrapf(u.error(), "parse url {} error: {}", cfg.Path, u.error());
  Prepared p;
  p.path = u->EscapedPath();
  // A path such as "chat?x=1" becomes "/chat?x=1", and an empty one "/".
  if (!p.path.starts_with('/')) p.path.insert(0, "/");
  if (!u->rawQuery.empty() || u->forceQuery) p.path += "?" + u->rawQuery;
  return p;
}

// The handshake of a client (Algorithm of the deferred and the direct dial
// alike): TLS when asked, the upgrade request, and the answer.
awaitable<Result<StreamConnPtr>> Handshake(ContextPtr ctx, StreamConnPtr conn, const WebsocketConfig& cfg,
                                           std::string earlyData) {
  // Done before TLS, so that a bad path fails before anything is sent.
  auto prepared = PrepareTarget(cfg);
  if (!prepared.ok()) co_return prepared.error();
  std::string path = prepared->path;

  if (cfg.TLS) {
    component::tls::ConfigPtr std = cfg.TLSConfig;
    if (!std) {
      std = std::make_shared<component::tls::Config>();
      // The upgrade is an HTTP/1.1 exchange, so no other protocol is offered.
      std->NextProtos = {"http/1.1"};
    }
    if (std->ServerName.empty() && !std->InsecureSkipVerify) {
      // The configuration is held by a shared pointer, so the name is set on a copy and other
      // holders do not see it.
      std = component::tls::Clone(*std);
      std->ServerName = cfg.Host;
    }
    auto tc = co_await tls::HandshakeWith(ctx, conn, std, cfg.ClientFingerprint, cfg.ECHConfig, true);
    if (!tc.ok()) co_return tc.error();
    conn = *tc;
  }

  std::string host = cfg.Host;
  std::vector<std::pair<std::string, std::string>> fields;
  bool haveUA = false;
  for (const auto& [name, values] : cfg.Headers) {
    if (values.empty()) continue;
    // A Host header takes the place of cfg.Host and is kept out of fields, as the request writes
    // its own Host line. Only its first value counts.
    if (CanonicalHeaderKey(name) == "Host") {
      host = values.front();
      continue;
    }
    std::string canon = CanonicalHeaderKey(name);
    if (canon == "User-Agent") haveUA = true;
    for (const auto& v : values) fields.emplace_back(canon, v);
  }
  // Replaces what the configured headers gave under that name, so the handshake's own fields
  // appear once. Names are compared exactly, which works because both sides use the canonical
  // spelling.
  auto setField = [&fields](const std::string& name, std::string value) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    fields.emplace_back(name, std::move(value));
  };
  setField("Connection", "Upgrade");
  setField("Upgrade", "websocket");
  std::string key;
  // Leaving out the key is what marks the raw mode: the server's IsV2rayHttpUpdate looks for its
  // absence.
  if (!cfg.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) co_return Error::New("rand read error: RAND_bytes failed");
    key = structure::text::EncodeBase64(raw, sizeof raw);
    setField("Sec-Websocket-Version", "13");
    setField("Sec-Websocket-Key", key);
  }
  // Comes after the fixed fields and the path. With no header name configured, the encoded bytes
  // are simply added to the end of the path and query.
  if (!earlyData.empty()) {
    if (cfg.EarlyDataHeaderName.empty())
      path += earlyData;
    else
      setField(CanonicalHeaderKey(cfg.EarlyDataHeaderName), earlyData);
  }
  // Checked last, when path already holds any early data.
  if (UnsafeText(host) || UnsafeText(path)) co_return Error::New("net/http: invalid request target or host");

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!haveUA) request += "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n";
  for (const auto& [name, value] : fields) {
    if (UnsafeText(name) || UnsafeText(value)) co_return Error::New("net/http: invalid header field");
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";

  // Ties the exchange to ctx. done must be awaited before leaving, so errors from here on are
  // gathered in err and not returned at once; done gets its address and may change it.
  auto done = net::SetupContextForConn(ctx, conn);
  Error err;
  auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  if (!w.ok()) err = w.error();
  // Frames may arrive together with the answer. bc keeps them, so the streams below are built on
  // bc and not on conn.
  auto bc = net::NewBufferedConn(conn);
  bool fastOpen = cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen;
  if (!err && !fastOpen) {
    auto head = co_await ReadHead(*bc);
    if (!head.ok())
      err = head.error();
    else if (auto st = CheckUpgradeAnswer(*head, cfg.V2rayHttpUpgrade, key); !st.ok())
      err = st.error();
    else if (cfg.OnResponseHeader)
      err = ForEachHeaderLine(*head, cfg.OnResponseHeader);
  }
  co_await done(&err);
  if (err) co_return err;

  if (fastOpen) {
    // The answer is not awaited here; the check is handed to the early connection to run later.
    // The lambda holds bc by value, so it stays valid after this function returns.
    // OnResponseHeader is not called on this path.
    net::ResponseFunc check = [bc]() -> awaitable<Error> {
      auto head = co_await ReadHead(*bc);
      if (!head.ok()) co_return head.error();
      auto st = CheckUpgradeAnswer(*head, true, "");
      co_return st.ok() ? Error() : st.error();
    };
    co_return StreamConnPtr(net::NewEarlyConn(bc, std::move(check)));
  }
  // After an HTTP upgrade the bytes follow without frames.
  if (cfg.V2rayHttpUpgrade) co_return StreamConnPtr(bc);
  co_return StreamConnPtr(net::NewDeadlineConn(std::make_shared<websocketConn>(bc, false)));
}

// The stream whose upgrade request goes out with the first write, carrying
// the write's first bytes.
class websocketWithEarlyDataConn final : public StreamConn {
 public:
  websocketWithEarlyDataConn(StreamConnPtr conn, WebsocketConfig cfg) : underlay_(std::move(conn)), cfg_(std::move(cfg)) {
    // The handshake runs inside a later write, so it hangs on a context of its own, which Close
    // cancels, and not on that of the dial.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (ctx_->Done()) co_return net::deadline::ErrClosedPipe();
    if (dialled_.load()) co_return co_await conn_->Write(b);
    // A negative limit counts as 0. With a limit of 2048, a first write of 3000 bytes puts 2048
    // into the request and sends the other 952 once the handshake is done.
    size_t k = std::min(b.size(), size_t(std::max(cfg_.MaxEarlyData, 0)));
    auto made = co_await Handshake(ctx_, underlay_, cfg_, Base64RawURL(b.subspan(0, k)));
    if (!made.ok()) {
      (void)Close();
      co_return wrapf(made.error(), "failed to dial WebSocket: {}", made.error());
    }
    conn_ = *made;
    // Set after conn_, so whoever sees true also finds conn_ in place; the release then wakes a
    // waiting Read.
    dialled_.store(true);
    signal_.Release();
    if (b.size() > k) {
      auto w = co_await conn_->Write(b.subspan(k));
      if (!w.ok()) co_return w.error();
    }
    // The early bytes count as written too.
    co_return b.size();
  }

  awaitable<Status> WriteBuffer(buf::Buffer&& b) override {
    buf::Buffer own = std::move(b);
    if (dialled_.load()) co_return co_await conn_->WriteBuffer(std::move(own));
    // The first buffer takes the copying path, since part of it has to be encoded into the
    // request.
    auto w = co_await Write(own.Bytes());
    if (!w.ok()) co_return w.error();
    co_return Status();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!dialled_.load()) {
      // There is nothing to read before the first write has dialled, so a reader waits here.
      Status signalled = co_await signal_.Acquire();
      if (!signalled.ok()) co_return signalled.error();
      // Passes the permit on, so that other readers wake as well.
      signal_.Release();
    }
    // Woken without a dial means that Close raised the signal.
    if (!dialled_.load()) co_return net::deadline::ErrClosedPipe();
    co_return co_await conn_->Read(b);
  }

  Error Close() override {
    // Cancelled first, so that a handshake in progress is told to stop. The signal comes last and
    // wakes readers that would otherwise wait for a dial.
    cancel_(Error());
    Error err = dialled_.load() ? conn_->Close() : underlay_->Close();
    signal_.Release();
    return err;
  }

  AddrPtr LocalAddr() const override { return dialled_.load() ? conn_->LocalAddr() : underlay_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return dialled_.load() ? conn_->RemoteAddr() : underlay_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    // Before the dial there is no conn_ to carry a deadline, so the call succeeds and the time is
    // not kept.
    if (!dialled_.load()) return Error();
    if (Error e = conn_->SetReadDeadline(t)) return e;
    return conn_->SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return dialled_.load() ? conn_->SetReadDeadline(t) : Error(); }
  Error SetWriteDeadline(TimePoint t) override { return dialled_.load() ? conn_->SetWriteDeadline(t) : Error(); }

  StreamConnPtr Upstream() const override { return underlay_; }
  size_t FrontHeadroom() const override { return kFrameHeadroom; }
  std::optional<bool> NeedHandshake() const override { return !dialled_.load(); }

 private:
  StreamConnPtr underlay_;
  StreamConnPtr conn_;  // set once, before dialled_
  std::atomic<bool> dialled_{false};
  AsyncSemaphore signal_{0};  // raised on dial and on close
  ContextPtr ctx_;
  CancelFunc cancel_;
  WebsocketConfig cfg_;
};

}  // namespace

// Changes cfg itself when the path carries a numeric "ed" parameter: "/ws?ed=2048&a=1" sets
// MaxEarlyData to 2048 and leaves "/ws?a=1" as the path.
awaitable<Result<StreamConnPtr>> StreamWebsocketConn(ContextPtr ctx, StreamConnPtr conn, WebsocketConfig& cfg) {
  if (auto u = url::ParseURL(cfg.Path); u.ok() && !cfg.KeepPathQuery) {
    auto q = u->QueryValues();
    std::string ed = q.Get("ed");
    int n = 0;
    auto [p, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
    // The whole value must be a number; "2048x" leaves cfg as it was.
    if (!ed.empty() && ec == std::errc() && p == ed.data() + ed.size()) {
      cfg.MaxEarlyData = n;
      cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
      q.Del("ed");
      std::string query = q.Encode();
      std::string path = cfg.Path.substr(0, cfg.Path.find('?'));
      cfg.Path = query.empty() ? path : path + "?" + query;
    }
  }
  // Nothing is sent yet. The stream keeps its own copy of cfg and dials on the first write,
  // without using ctx.
  if (cfg.MaxEarlyData > 0)
    co_return StreamConnPtr(net::NewDeadlineConn(std::make_shared<websocketWithEarlyDataConn>(conn, cfg)));
  co_return co_await Handshake(ctx, conn, cfg, "");
}

// ---- server ----

awaitable<Result<UpgradeRequest>> ReadUpgradeRequest(net::BufferedConn& conn) {
  // Bytes that the client sent behind the head stay buffered in conn, which must then be the one
  // passed to StreamUpgradedWebsocketConn.
  auto head = co_await ReadHead(conn);
  if (!head.ok()) co_return head.error();
  co_return ParseUpgradeRequest(*head);
}

awaitable<Result<StreamConnPtr>> StreamUpgradedWebsocketConn(net::BufferedConnPtr conn, const UpgradeRequest& req,
                                                             const ResponseHeaders* extra) {
  bool raw = IsV2rayHttpUpdate(req);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!raw) {
    std::string accept = net::GetWebSocketSecAccept(req.Get("Sec-WebSocket-Key"));
    answer += "Sec-Websocket-Accept: " + accept + "\r\n";
  }
  if (extra) {
    for (const auto& [name, value] : *extra) {
      // Extra headers are checked before anything is written, so a bad one leaves the client
      // without a partial answer.
      if (UnsafeText(name) || UnsafeText(value)) co_return Error::New("net/http: invalid header field");
      answer += name + ": " + value + "\r\n";
    }
  }
  answer += "\r\n";
  auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
  if (!w.ok()) co_return wrapf(w.error(), "flush response: {}", w.error());

  StreamConnPtr out = conn;
  // Wrapped only after the answer went out, as that is plain HTTP and not a frame.
  if (!raw) out = net::NewDeadlineConn(std::make_shared<websocketConn>(conn, true));
  if (std::string proto = req.Get("Sec-WebSocket-Protocol"); !proto.empty()) {
    auto early = DecodeBase64Any(proto);
    // A value that does not decode is ignored and the connection goes on without early data. In
    // raw mode the bytes may go into conn's own buffer, but only when it is empty, because they
    // must come before anything already received; otherwise a cached connection serves them first.
    if (early.ok() && !early->empty()) {
      // The early data precedes everything the stream gives.
      if (raw && conn->Buffered() == 0 && conn->AppendData(*early)) co_return out;
      out = net::NewCachedConn(out, std::move(*early));
    }
  }
  co_return out;
}

}  // namespace krav::transport::ws
