/*
 * Carries many TCP and UDP streams over a few long connections, for client and server. A client
 * stream reserves a place on a pooled carrier or dials a new one, which starts with a preface and
 * may pad its first records; then it writes its request and learns the outcome from the status
 * that precedes the server's data. The server reads the preface, picks the matching session type
 * and runs one task per stream, which paces the socket, hands the stream to the handler, or dials
 * and relays. The pool and its stream counts are shared state, and reservations happen under one
 * mutex.
 */
#include "transport/smux/carrier.hpp"

#include "common/strings.hpp"
#include "net/conn/io.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "transport/common/pump.hpp"
#include "transport/smux/h2mux.hpp"
#include "transport/socks5/socks5.hpp"

#include <sodium.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace krav::transport::smux {

namespace socks5 = transport::socks5;

namespace {

constexpr uint8_t kPrefaceVersion = 1;
constexpr uint8_t kFlagPadding = 1;
// Bounds what a reader accepts; preface() itself writes at most 255 bytes of padding.
constexpr size_t kMaxPrefacePad = 1024;
// Records each direction pads before it goes plain.
constexpr int kPaddedRecords = 16;
constexpr size_t kMaxPad = 256;

// The first byte of each stream. TCP and UDP are followed by an address, brutal by an eight-byte
// rate.
constexpr uint8_t kNetTCP = 0, kNetUDP = 1, kNetBrutal = 2;
constexpr uint8_t kStatusOK = 0, kStatusError = 1;

// Returns 0 to n - 1, so a bound of kMaxPad gives 0 to 255. sodium_init may be called repeatedly
// and is negative just on failure. The callers that fill padding with randombytes_buf come through
// here first, so the library is initialised by then.
uint32_t randomBelow(uint32_t n) {
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  return randombytes_uniform(n);
}

void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Big endian, the order getU64 reads back: 258 becomes six zero bytes, then 1 and 2.
void putU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The first records of each direction carry random padding.
class PaddedConn final : public StreamConn {
 public:
  // Both ends must wrap the carrier at the same point, right after the preface, or record headers
  // would be taken for data.
  explicit PaddedConn(StreamConnPtr inner) : inner_(std::move(inner)) {}

  // Strips a record's header and padding and returns its data, possibly over several calls. With
  // 100 data bytes, 20 of padding and a 64-byte buffer, the first call returns 64 and leaves data_
  // at 36; the second returns 36 and drops the 20. After kPaddedRecords records it reads straight
  // through.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (readRecords_ < kPaddedRecords) {
      if (data_ == 0) {
        std::array<uint8_t, 4> h{};
        if (auto r = co_await net::ReadFull(*inner_, h); !r.ok()) co_return r.error();
        data_ = size_t(h[0] << 8 | h[1]);
        pad_ = size_t(h[2] << 8 | h[3]);
        // skipPad reads into a fixed array of kMaxPad bytes, so a larger length has to be refused
        // here.
        if (pad_ > kMaxPad) co_return errorf("mux: padding of {} bytes exceeds {}", pad_, kMaxPad);
        // A record may hold padding alone. It still counts as one of the padded records, and the
        // loop goes on to the next header instead of returning an empty read.
        if (data_ == 0) {
          if (auto r = co_await skipPad(); !r.ok()) co_return r.error();
          continue;
        }
      }
      // Capped at data_ so that the read can't run into the padding.
      auto n = co_await inner_->Read(b.first(std::min(b.size(), data_)));
      if (!n.ok()) co_return n.error();
      data_ -= *n;
      // The padding goes before this call returns, so the next Read starts at a header or, after
      // the last padded record, at plain bytes.
      if (data_ == 0)
        if (auto r = co_await skipPad(); !r.ok()) co_return r.error();
      co_return *n;
    }
    co_return co_await inner_->Read(b);
  }

  // Splits b into records while padded ones remain and sends the whole as one inner write. With 15
  // records written, 70000 bytes become one record of 65535 and 4465 plain bytes behind it.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (writeRecords_ >= kPaddedRecords) co_return co_await inner_->Write(b);
    std::vector<uint8_t> out;
    size_t done = 0;
    while (done < b.size() && writeRecords_ < kPaddedRecords) {
      // The length field has 16 bits, so a record holds at most 65535 bytes.
      size_t n = std::min<size_t>(b.size() - done, 0xffff);
      uint16_t pad = uint16_t(randomBelow(kMaxPad));
      putU16(out, uint16_t(n));
      putU16(out, pad);
      out.insert(out.end(), b.begin() + std::ptrdiff_t(done), b.begin() + std::ptrdiff_t(done + n));
      size_t at = out.size();
      out.resize(at + pad);
      randombytes_buf(out.data() + at, pad);
      done += n;
      ++writeRecords_;
    }
    // Whatever is left once the padded records are used up follows without a header; the peer's
    // reader switches at the same count.
    out.insert(out.end(), b.begin() + std::ptrdiff_t(done), b.end());
    auto w = co_await inner_->Write(out);
    if (!w.ok()) co_return w.error();
    // Reports the caller's bytes, not the larger number that went out with headers and padding.
    co_return b.size();
  }

  Error Close() override { return inner_->Close(); }
  // Lets PaceSocket walk through this layer to the socket.
  StreamConnPtr Upstream() const override { return inner_; }

 private:
  // Finishes the current record: counts it and discards its padding. Expects data_ to be 0 and
  // pad_ to have passed the kMaxPad check.
  awaitable<Status> skipPad() {
    std::array<uint8_t, kMaxPad> scratch{};
    size_t n = pad_;
    pad_ = 0;
    ++readRecords_;
    co_return co_await net::ReadFull(*inner_, std::span<uint8_t>(scratch.data(), n));
  }

  StreamConnPtr inner_;
  int readRecords_ = 0, writeRecords_ = 0;
  // Bytes still to come of the record being read. Both are 0 between records, which is how Read
  // knows that a header is next.
  size_t data_ = 0, pad_ = 0;
};

// Version, protocol, flags, padding length in two big endian bytes, then the padding. The preface
// is padded whatever the flag says; the flag announces whether padded records follow.
std::vector<uint8_t> preface(Protocol p, bool padding) {
  std::vector<uint8_t> b = {kPrefaceVersion, uint8_t(p), uint8_t(padding ? kFlagPadding : 0)};
  uint16_t pad = uint16_t(randomBelow(kMaxPad));
  putU16(b, pad);
  size_t at = b.size();
  b.resize(at + pad);
  randombytes_buf(b.data() + at, pad);
  return b;
}

struct Preface {
  Protocol proto;
  bool padding;
};

// Consumes exactly the preface, padding included, so the next byte on c belongs to the session.
// Padding length bytes 1 and 4 mean 260, within the limit; 4 and 1 mean 1025 and are refused.
awaitable<Result<Preface>> readPreface(StreamConn& c) {
  std::array<uint8_t, 5> h{};
  if (auto r = co_await net::ReadFull(c, h); !r.ok()) co_return r.error();
  if (h[0] != kPrefaceVersion) co_return errorf("mux: unknown carrier version {}", h[0]);
  if (h[1] > uint8_t(Protocol::H2Mux)) co_return errorf("mux: unknown protocol {}", h[1]);
  size_t pad = size_t(h[3] << 8 | h[4]);
  if (pad > kMaxPrefacePad) co_return errorf("mux: carrier padding of {} bytes exceeds {}", pad, kMaxPrefacePad);
  std::vector<uint8_t> scratch(pad);
  if (auto r = co_await net::ReadFull(c, scratch); !r.ok()) co_return r.error();
  // Just the padding bit is looked at; other flag bits are ignored.
  co_return Preface{Protocol(h[1]), (h[2] & kFlagPadding) != 0};
}

Error statusError(std::string_view msg) { return errorf("mux: the server refused the stream: {}", msg); }

// The status the server answers a stream's request with.
awaitable<Status> readStatus(StreamConn& c) {
  // Success is a single byte. An error goes on with a two-byte big endian length and that much
  // text, which ends up in the returned error.
  auto s = co_await socks5::ReadByte(c);
  if (!s.ok()) co_return s.error();
  if (*s == kStatusOK) co_return Status();
  std::array<uint8_t, 2> n{};
  if (auto r = co_await net::ReadFull(c, n); !r.ok()) co_return r.error();
  std::string msg(size_t(n[0] << 8 | n[1]), '\0');
  if (auto r = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size()));
      !r.ok())
    co_return r.error();
  co_return statusError(msg);
}

std::vector<uint8_t> errorStatus(const Error& e) {
  // Cut to 65535 bytes so that the size fits the 16-bit length in front of it.
  std::string msg = e.Message().substr(0, 0xffff);
  std::vector<uint8_t> b = {kStatusError};
  putU16(b, uint16_t(msg.size()));
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}

// Streams the client counts on a carrier; released once per stream.
struct Carrier {
  smux::SessionPtr session;
  // Shared so that copies of a Carrier count together: the pool's entry, the copy pick returns and
  // each ClientStream see the same number, and a stream can still release after its carrier has
  // left the pool.
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
};

// A client stream: the request went out with the first frames; the first
// read takes the server's status.
class ClientStream final : public StreamConn {
 public:
  ClientStream(StreamConnPtr inner, std::shared_ptr<std::atomic<int>> active)
      : inner_(std::move(inner)), active_(std::move(active)) {}
  ~ClientStream() override { release(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!statusRead_) {
      // Set before the wait so that the status is parsed at most once; after a failure, later
      // reads return the stored error instead of taking stream data for a status.
      statusRead_ = true;
      if (auto st = co_await readStatus(*inner_); !st.ok()) {
        statusErr_ = st.error();
        co_return st.error();
      }
    }
    if (statusErr_) co_return statusErr_;
    co_return co_await inner_->Read(b);
  }
  // Does not wait for the status, so data may follow the request before the server has answered.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await inner_->Write(b); }
  Error Close() override {
    release();
    return inner_->Close();
  }
  // Keeps the stream counted, because its reading side is still in use.
  Error CloseWrite() override { return inner_->CloseWrite(); }
  StreamConnPtr Upstream() const override { return inner_; }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  void release() {
    // Close and the destructor both come here; the exchange lets the first one subtract and makes
    // the other a no-op.
    if (!released_.exchange(true)) active_->fetch_sub(1);
  }
  StreamConnPtr inner_;
  std::shared_ptr<std::atomic<int>> active_;
  std::atomic<bool> released_{false};
  bool statusRead_ = false;
  Error statusErr_;
};

// UDP datagrams over one stream, each as address, length and payload.
class StreamPacketConn final : public DatagramConn {
 public:
  explicit StreamPacketConn(StreamConnPtr s) : s_(std::move(s)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto addr = co_await socks5::ReadAddr0(*s_);
    if (!addr.ok()) co_return addr.error();
    std::array<uint8_t, 2> n{};
    if (auto r = co_await net::ReadFull(*s_, n); !r.ok()) co_return r.error();
    size_t len = size_t(n[0] << 8 | n[1]);
    std::vector<uint8_t> payload(len);
    if (auto r = co_await net::ReadFull(*s_, payload); !r.ok()) co_return r.error();
    // The whole payload has been taken off the stream by now, so a buffer that is too small loses
    // the tail of this datagram but the next read still starts at an address.
    size_t copy = std::min(len, b.size());
    std::memcpy(b.data(), payload.data(), copy);
    auto from = IpAddr::Parse(addr->Host());
    AddrPtr src;
    // An address that doesn't parse as an IP is kept as a SOCKS address, so a domain name
    // survives.
    if (from.ok())
      src = std::make_shared<UdpAddr>(from->Unmap(), addr->Port());
    else
      src = std::make_shared<SocksAddr>(socks5::ToSocksAddr(addr->Bytes()));
    co_return std::pair<size_t, AddrPtr>{copy, std::move(src)};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return errorf("invalid target address: {}", to ? to->String() : "<nil>");
    // The length goes out in 16 bits; a larger size would be cut and break the framing of what
    // follows.
    if (b.size() > 0xffff) co_return Error::New("mux: datagram too large");
    std::vector<uint8_t> out(addr->Bytes().begin(), addr->Bytes().end());
    putU16(out, uint16_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await s_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  Error Close() override { return s_->Close(); }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }

 private:
  StreamConnPtr s_;
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(ClientSettings s, CarrierDialer d) : settings_(std::move(s)), dialer_(std::move(d)) {
    // With no limits given, a carrier takes 8 streams before another is opened.
    if (settings_.MaxStreams == 0 && settings_.MaxConnections == 0 && settings_.MinStreams == 0)
      settings_.MinStreams = 8;
  }

  awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) override {
    co_return co_await openStream(std::move(ctx), kNetTCP, std::move(host), port);
  }

  awaitable<Result<DatagramConnPtr>> ListenUDP(ContextPtr ctx, std::string host, uint16_t port) override {
    auto s = co_await openStream(std::move(ctx), kNetUDP, std::move(host), port);
    if (!s.ok()) co_return s.error();
    // The association's status comes before its first datagram.
    StreamConnPtr stream = *s;
    // An empty read is enough to make ClientStream fetch the status, so a refusal comes back from
    // this call rather than from the first ReadFrom.
    std::array<uint8_t, 1> none{};
    auto first = co_await stream->Read(std::span<uint8_t>(none.data(), 0));
    if (!first.ok()) {
      (void)stream->Close();
      co_return first.error();
    }
    co_return DatagramConnPtr(std::make_shared<StreamPacketConn>(stream));
  }

  void Reset() override {
    // The pool is emptied under the lock and the sessions are closed after it is released, so
    // closing doesn't hold up other users of mu_.
    std::vector<Carrier> old;
    {
      std::lock_guard lock(mu_);
      old.swap(carriers_);
    }
    for (auto& c : old) (void)c.session->Close();
  }

  std::vector<size_t> Carriers() const override {
    std::lock_guard lock(mu_);
    std::vector<size_t> out;
    for (const auto& c : carriers_)
      if (!c.session->Closed()) out.push_back(size_t(c.active->load()));
    return out;
  }

 private:
  // The carrier for one more stream, by the limits; nullopt: open another.
  std::optional<Carrier> choose() {
    // Closed sessions go first, so they are neither chosen nor counted against MaxConnections. The
    // caller holds mu_.
    std::erase_if(carriers_, [](const Carrier& c) { return c.session->Closed(); });
    const Carrier* best = nullptr;
    for (const auto& c : carriers_)
      if (!best || c.active->load() < best->active->load()) best = &c;
    bool roomForAnother = settings_.MaxConnections <= 0 || int(carriers_.size()) < settings_.MaxConnections;
    // With MaxStreams set, MinStreams plays no part. The least loaded carrier is used while below
    // the limit, then another is opened; when MaxConnections forbids that, the least loaded one is
    // shared beyond the limit.
    if (settings_.MaxStreams > 0) {
      if (best && best->active->load() < settings_.MaxStreams) return *best;
      if (!best || roomForAnother) return std::nullopt;
      return *best;
    }
    if (!best) return std::nullopt;
    // With MinStreams 8 and no connection limit, a new carrier is opened once the least loaded one
    // has 8 streams. With MinStreams 0 and MaxConnections 4, the pool grows to four carriers
    // before any is shared.
    if (best->active->load() < settings_.MinStreams || !roomForAnother) return *best;
    return std::nullopt;
  }

  // Choosing and counting happen under one lock, so two callers can't both take a carrier's last
  // place. Whoever gets a carrier owes one decrement.
  std::optional<Carrier> reserve() {
    std::lock_guard lock(mu_);
    auto c = choose();
    if (c) c->active->fetch_add(1);
    return c;
  }

  awaitable<Result<Carrier>> pick(ContextPtr ctx) {
    if (auto c = reserve()) co_return *c;
    // Dials run one at a time. The second reserve matters because a caller that waited here may
    // find room on the carrier just opened by the one before it.
    auto guard = co_await openMu_.Lock();
    if (auto c = reserve()) co_return *c;
    auto opened = co_await openCarrier(ctx);
    if (!opened.ok()) co_return opened.error();
    Carrier c{*opened};
    // Counted before it joins the pool, so others see this stream's place as taken.
    c.active->fetch_add(1);
    std::lock_guard lock(mu_);
    carriers_.push_back(c);
    co_return c;
  }

  // Dials, writes the preface, then builds the session, with a single timeout over all steps
  // including the rate exchange.
  awaitable<Result<SessionPtr>> openCarrier(ContextPtr ctx) {
    auto [octx, cancel] = Context::WithTimeout(ctx, kCarrierOpenTimeout);
    auto c = co_await dialer_(octx);
    if (!c.ok()) {
      cancel(Error());
      co_return c.error();
    }
    StreamConnPtr carrier = *c;
    // Closing the carrier is what ends a write or read still pending when the context is done.
    auto id = octx->OnDone([carrier] { (void)carrier->Close(); });
    Result<SessionPtr> out{ErrNoResult()};
    std::vector<uint8_t> head = preface(settings_.Proto, settings_.Padding);
    auto w = co_await carrier->Write(head);
    if (!w.ok()) {
      out = w.error();
    } else {
      // Wrapped after the preface has been written, since the preface itself travels outside the
      // padded records.
      StreamConnPtr framed = settings_.Padding ? StreamConnPtr(std::make_shared<PaddedConn>(carrier)) : carrier;
      SessionPtr session;
      if (settings_.Proto == Protocol::H2Mux) {
        auto h2 = NewH2MuxClient(framed);
        if (h2.ok()) session = *h2;
        else out = h2.error();
      } else {
        session = NewSession(framed, settings_.Proto, true);
      }
      if (session) out = session;
      if (session && settings_.Brutal.Enabled) {
        auto st = co_await exchangeRates(session, carrier);
        if (!st.ok()) {
          (void)session->Close();
          out = st.error();
        }
      }
    }
    // Removed before cancel, which would otherwise run the callback and close a carrier that
    // opened well.
    octx->RemoveCallback(id);
    // Has to be read before cancel. The caller's own context being done is not reported as a
    // timeout.
    bool timedOut = octx->Done() && !ctx->Done();
    cancel(Error());
    if (!out.ok()) {
      (void)carrier->Close();
      if (timedOut) co_return wrapf(ErrTimeout(), "mux: opening a carrier: {}", ErrTimeout());
    }
    co_return out;
  }

  // Tells the server the rate we receive at, and paces our own sending.
  awaitable<Status> exchangeRates(SessionPtr session, StreamConnPtr carrier) {
    auto s = co_await session->Open();
    if (!s.ok()) co_return s.error();
    StreamConnPtr stream = *s;
    // A brutal request has no address: the type byte, then the rate in eight big endian bytes.
    std::vector<uint8_t> req = {kNetBrutal};
    putU64(req, settings_.Brutal.ReceiveBps);
    if (auto w = co_await stream->Write(req); !w.ok()) co_return w.error();
    auto st = co_await readStatus(*stream);
    if (!st.ok()) co_return wrapf(st.error(), "brutal: {}", st.error());
    std::array<uint8_t, 8> rate{};
    if (auto r = co_await net::ReadFull(*stream, rate); !r.ok()) co_return r.error();
    (void)stream->Close();
    if (settings_.Brutal.SendBps > 0) (void)PaceSocket(carrier, settings_.Brutal.SendBps);
    co_return Status();
  }

  // Returns once the request is written, without waiting for the server; a refused destination
  // shows up at the first Read. The target is parsed before a carrier is picked, so a bad address
  // costs neither a dial nor a count.
  awaitable<Result<StreamConnPtr>> openStream(ContextPtr ctx, uint8_t net, std::string host, uint16_t port) {
    auto target = socks5::ParseAddr(JoinHostPort(host, port));
    if (!target) co_return errorf("mux: invalid destination {}:{}", host, port);
    auto c = co_await pick(ctx);
    if (!c.ok()) co_return c.error();
    auto active = c->active;
    auto s = co_await c->session->Open();
    if (!s.ok()) {
      // No ClientStream exists yet to release the place pick reserved, so it is given back by
      // hand.
      active->fetch_sub(1);
      co_return s.error();
    }
    std::vector<uint8_t> req = {net};
    req.insert(req.end(), target->Bytes().begin(), target->Bytes().end());
    // Created before the write, so that from here on closing or dropping the stream releases the
    // count.
    auto stream = std::make_shared<ClientStream>(*s, active);
    if (auto w = co_await (*s)->Write(req); !w.ok()) {
      (void)stream->Close();
      co_return w.error();
    }
    co_return StreamConnPtr(stream);
  }

  ClientSettings settings_;
  CarrierDialer dialer_;
  // Guards carriers_ and is not held across a co_await; openMu_ is the one held while a carrier is
  // dialed.
  mutable std::mutex mu_;
  std::vector<Carrier> carriers_;
  AsyncMutex openMu_;
};

// ---- server side

Metadata destination(const socks5::Addr& a, NetWork network) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::INNER;
  m.DstPort = a.Port();
  auto ip = IpAddr::Parse(a.Host());
  if (ip.ok())
    m.DstIP = ip->Unmap();
  else
    m.Host = a.Host();
  return m;
}

// Handles one stream from its type byte to its end. The carrier comes along for the brutal
// request, which paces the socket below all the streams rather than this stream.
awaitable<void> serveStream(StreamConnPtr stream, std::shared_ptr<ServerHandler> h, StreamConnPtr carrier) {
  auto net = co_await socks5::ReadByte(*stream);
  if (!net.ok()) {
    (void)stream->Close();
    co_return;
  }
  if (*net == kNetBrutal) {
    std::array<uint8_t, 8> rate{};
    if (!(co_await net::ReadFull(*stream, rate)).ok()) {
      (void)stream->Close();
      co_return;
    }
    uint64_t bps = getU64(rate.data());
    // A limit of 1000 turns requests for 0 or 5000 into 1000 and leaves 400 alone. Without a
    // limit, a request for 0 sets no pacing and is answered with 0.
    if (h->MaxSendBps > 0 && (bps == 0 || bps > h->MaxSendBps)) bps = h->MaxSendBps;
    if (bps > 0) (void)PaceSocket(carrier, bps);
    std::vector<uint8_t> reply = {kStatusOK};
    putU64(reply, bps);
    (void)co_await stream->Write(reply);
    (void)stream->Close();
    co_return;
  }
  auto addr = co_await socks5::ReadAddr0(*stream);
  // An unknown type is closed without a status.
  if (!addr.ok() || (*net != kNetTCP && *net != kNetUDP)) {
    (void)stream->Close();
    co_return;
  }
  if (*net == kNetTCP && h->ServeTCP) {
    std::array<uint8_t, 1> ok = {kStatusOK};
    // The status must be the first byte sent, so it goes out before the handler can write to the
    // stream.
    auto w = co_await stream->Write(ok);
    if (!w.ok()) {
      (void)stream->Close();
      co_return;
    }
    Metadata dst = destination(*addr, NetWork::TCP);
    auto served = h->ServeTCP(stream, std::move(dst));
    co_await std::move(served);
    co_return;
  }
  if (*net == kNetUDP && h->ServeUDP) {
    std::array<uint8_t, 1> ok = {kStatusOK};
    auto w = co_await stream->Write(ok);
    if (!w.ok()) {
      (void)stream->Close();
      co_return;
    }
    DatagramConnPtr packets = std::make_shared<StreamPacketConn>(stream);
    Metadata dst = destination(*addr, NetWork::UDP);
    auto served = h->ServeUDP(std::move(packets), std::move(dst));
    co_await std::move(served);
    co_return;
  }
  if (*net == kNetTCP) {
    Metadata m = destination(*addr, NetWork::TCP);
    // Dialed before the status is written, so the client gets the dial's error instead of a
    // success followed by a close.
    auto target = co_await h->DialTCP(m);
    if (!target.ok()) {
      std::vector<uint8_t> refusal = errorStatus(target.error());
      (void)co_await stream->Write(refusal);
      (void)stream->Close();
      co_return;
    }
    std::array<uint8_t, 1> ok = {kStatusOK};
    if (!(co_await stream->Write(ok)).ok()) {
      (void)stream->Close();
      (void)(*target)->Close();
      co_return;
    }
    co_await net::Relay(stream, *target);
    co_return;
  }
  if (!h->ListenUDP) {
    std::vector<uint8_t> refusal = errorStatus(Error::New("UDP is not supported"));
    (void)co_await stream->Write(refusal);
    (void)stream->Close();
    co_return;
  }
  Metadata m = destination(*addr, NetWork::UDP);
  auto udp = co_await h->ListenUDP(m);
  if (!udp.ok()) {
    std::vector<uint8_t> refusal = errorStatus(udp.error());
    (void)co_await stream->Write(refusal);
    (void)stream->Close();
    co_return;
  }
  std::array<uint8_t, 1> ok = {kStatusOK};
  if (!(co_await stream->Write(ok)).ok()) {
    (void)stream->Close();
    (void)(*udp)->Close();
    co_return;
  }
  DatagramConnPtr packets = std::make_shared<StreamPacketConn>(stream);
  // Both directions on this task's strand: the stream's I/O never runs on
  // two threads at once.
  auto ex = co_await asio::this_coro::executor;
  // Replies are pumped by a second task while this one pumps the client's datagrams.
  SpawnOn(ex, PumpDatagrams(*udp, packets), "mux udp out");
  co_await PumpDatagrams(packets, *udp);
}

}  // namespace

bool IsMarker(std::string_view host, uint16_t port) { return port == kMarkerPort && EqualFoldASCII(host, kMarkerHost); }

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  return errorf("unknown protocol: {}", name);
}

Result<ClientPtr> NewClient(ClientSettings settings, CarrierDialer dialer) {
  return ClientPtr(std::make_shared<ClientImpl>(std::move(settings), std::move(dialer)));
}

awaitable<Status> ServeCarrier(StreamConnPtr carrier, ServerHandler handler) {
  auto p = co_await readPreface(*carrier);
  if (!p.ok()) {
    (void)carrier->Close();
    co_return p.error();
  }
  // The preface was read from the bare carrier; padded records start right behind it.
  StreamConnPtr framed = p->padding ? StreamConnPtr(std::make_shared<PaddedConn>(carrier)) : carrier;
  // Shared because stream tasks are spawned and may outlive this coroutine's frame.
  auto h = std::make_shared<ServerHandler>(std::move(handler));
  if (p->proto == Protocol::H2Mux) {
    std::function<awaitable<void>(StreamConnPtr)> serve = [h, carrier](StreamConnPtr s) {
      return serveStream(std::move(s), h, carrier);
    };
    co_await ServeH2Mux(framed, std::move(serve));
    (void)carrier->Close();
    co_return Status();
  }
  SessionPtr session = NewSession(framed, p->proto, false);
  for (;;) {
    auto s = co_await session->Accept();
    if (!s.ok()) break;
    Spawn(serveStream(*s, h, carrier), "mux stream");
  }
  Error why = co_await session->Wait();
  (void)session->Close();
  co_return why;
}

bool PaceSocket(const StreamConnPtr& c, uint64_t bps) {
  // The first TCP connection found on the way down decides the result.
  for (StreamConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (auto* tcp = dynamic_cast<net::socket::TcpConn*>(cur.get())) {
      int fd = tcp->NativeHandle();
      if (fd < 0) return false;
      unsigned long rate = static_cast<unsigned long>(bps);
      return ::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate) == 0;
    }
  }
  return false;
}

}  // namespace krav::transport::smux
