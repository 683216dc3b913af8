/*
 * Carries one TCP stream or one UDP association per underlay connection, cut into sealed segments.
 * The client dials the underlay, sends its starting nonce and an Open segment naming the target,
 * then reads the server's nonce and a Reply before handing the stream out. The server tries its
 * users' keys on the first header, connects to the target, answers with a Reply, and relays. Both
 * ends then share one stream type, which holds a nonce counter per direction and a read-ahead
 * buffer; datagram flows wrap it with one datagram per segment. Segments must be opened in the
 * order they were sealed, since each sealed piece uses the next nonce.
 */
#include "transport/mieru/mieru.hpp"

#include "net/conn/handshake.hpp"
#include "net/conn/io.hpp"
#include "net/relay/relay.hpp"
#include "transport/common/pump.hpp"
#include "transport/mieru/udp_underlay.hpp"
#include "transport/socks5/socks5.hpp"

#include <sodium.h>

#include <cstring>

namespace krav::transport::mieru {

namespace socks5 = transport::socks5;

namespace {

// First byte of an Open segment's payload; the SOCKS5 form of the target address follows it.
constexpr uint8_t kNetTCP = 0, kNetUDP = 1;
// First byte of a Reply's payload. It must stay equal to the 0 that statusPayload writes for
// success; the client treats any other value as a failure with a message behind it.
constexpr uint8_t kStatusOK = 0;
void initSodium() {
  // sodium_init gives 1 when the library is already set up, so repeated calls do no harm and only
  // a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
}

// One direction pair of sealed segments over the underlay.
class SealedStream final : public StreamConn {
 public:
  // The counters are copied in, so the caller's own copies stay at the starting value. On the
  // client recv is a placeholder until SetReceiveNonce; on the server it already stands past the
  // first header.
  SealedStream(StreamConnPtr underlay, Key key, NonceCounter send, NonceCounter recv)
      : u_(std::move(underlay)), key_(key), send_(send), recv_(recv) {}

  // One segment of the type with the payload.
  awaitable<Status> WriteSegment(SegmentType type, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> prefix = {}) {
    // The prefix goes out unsealed ahead of the segment, in the same underlay write. Both
    // handshake sides use it to deliver their starting nonce with their first segment.
    std::vector<uint8_t> out(prefix.begin(), prefix.end());
    appendSegment(out, type, payload);
    auto w = co_await u_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return Status();
  }

  // The next segment; a Close segment gives ErrEof().
  awaitable<Result<std::pair<SegmentType, std::vector<uint8_t>>>> ReadSegment() {
    // Hands over whole segments and does not look at in_, so it must not follow a Read that left
    // part of a segment there.
    auto h = co_await readHeader();
    if (!h.ok()) co_return h.error();
    co_return co_await readBody(*h);
  }

  // The body of a segment whose header was opened elsewhere (the server's
  // user look-up).
  awaitable<Result<std::pair<SegmentType, std::vector<uint8_t>>>> readBody(SegmentHeader h) {
    // recv_ must already stand one past the nonce that opened this header, because the body is
    // opened with the next one. A Close segment's body is still read and checked before it is
    // reported as the end.
    std::vector<uint8_t> plain(h.Length);
    if (auto st = co_await openBody(h, plain); !st.ok()) co_return st.error();
    if (h.Type == SegmentType::Close) co_return ErrEof();
    co_return std::pair<SegmentType, std::vector<uint8_t>>{h.Type, std::move(plain)};
  }

  // A data segment's payload straight into b when it fits, else through
  // the pending bytes.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    // Runs only while no opened bytes are pending, so an earlier segment's remainder is handed out
    // before the next header is read.
    while (pos_ == in_.size()) {
      if (eof_) co_return ErrEof();
      auto h = co_await readHeader();
      if (!h.ok()) {
        // Remembered so that later reads report the end again without going back to the underlay.
        if (h.error().Is(ErrorKind::Eof)) eof_ = true;
        co_return h.error();
      }
      if (h->Type == SegmentType::Close) {
        std::vector<uint8_t> sink(h->Length);
        if (auto st = co_await openBody(*h, sink); !st.ok()) co_return st.error();
        eof_ = true;
        co_return ErrEof();
      }
      if (h->Type != SegmentType::Data) co_return Error::New("mieru: unexpected segment");
      // An empty data segment carries no body. Skipping it keeps Read from returning 0 bytes for a
      // non-empty buffer.
      if (h->Length == 0) continue;
      // The payload can be opened in place, sparing a copy through in_. A segment larger than b
      // has to be opened whole before any part of it can be handed out, hence the detour below.
      if (b.size() >= h->Length) {
        if (auto st = co_await openBody(*h, b.first(h->Length)); !st.ok()) co_return st.error();
        co_return size_t(h->Length);
      }
      in_.resize(h->Length);
      if (auto st = co_await openBody(*h, in_); !st.ok()) co_return st.error();
      pos_ = 0;
    }
    size_t n = std::min(b.size(), in_.size() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // Every segment of one write in one write to the underlay.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> out;
    // Room for the payload plus a header and tag per segment. For 2.5 times kMaxPayload the count
    // is 2 + 1 = 3, which is exact; for an exact multiple it reserves one segment's overhead too
    // many.
    out.reserve(b.size() + (b.size() / kMaxPayload + 1) * (kSealedHeaderSize + kTagSize));
    for (size_t at = 0; at < b.size(); at += kMaxPayload)
      appendSegment(out, SegmentType::Data, b.subspan(at, std::min(kMaxPayload, b.size() - at)));
    auto w = co_await u_->Write(out);
    if (!w.ok()) co_return w.error();
    // Counts the caller's bytes, not the sealed ones, as callers of a stream expect.
    co_return b.size();
  }

  // Must be called before the first read, since opening a header or body depends on recv_.
  void SetReceiveNonce(const std::array<uint8_t, kNonceSize>& n) { recv_.n = n; }

  Error CloseWrite() override {
    // The close segment is small: sent in the background on the writer's
    // behalf would race other writes, so it goes out only from Close.
    return ErrCloseWriteUnsupported();
  }
  Error Close() override { return u_->Close(); }
  StreamConnPtr Upstream() const override { return u_; }
  AddrPtr LocalAddr() const override { return u_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return u_->RemoteAddr(); }

 private:
  void appendSegment(std::vector<uint8_t>& out, SegmentType type, std::span<const uint8_t> payload) {
    // The length travels in 16 bits and is not checked here, so callers must keep payloads small
    // enough: Write splits at kMaxPayload, WriteTo refuses more, and statusPayload cuts its
    // message.
    auto sh = SealHeader(key_, send_, {type, uint16_t(payload.size())});
    out.insert(out.end(), sh.begin(), sh.end());
    // An empty payload adds neither body nor tag. openBody mirrors this by returning early for
    // length 0; the two must change together or the ends lose step.
    if (!payload.empty()) {
      auto sp = Seal(key_, send_, payload);
      out.insert(out.end(), sp.begin(), sp.end());
    }
  }

  // At least n bytes read ahead; what the underlay has beyond them stays
  // here for the next segments. The end before any byte of them is
  // ErrEof(), within them ErrUnexpectedEof().
  awaitable<Status> readAhead(size_t n) {
    // Unread bytes lie in [rs_, re_). With rs_ = 100, re_ = 130 and n = 50, the 30 unread bytes
    // move to the front, re_ becomes 30, and reading goes on until at least 50 are there. Moving
    // them invalidates pointers into rb_ taken earlier.
    if (re_ - rs_ >= n) co_return Status();
    if (rs_ > 0) {
      std::memmove(rb_.data(), rb_.data() + rs_, re_ - rs_);
      re_ -= rs_;
      rs_ = 0;
    }
    if (rb_.size() < n) rb_.resize(n);
    // Taken after the move, so it tells whether any byte of the wanted piece was already here.
    // That separates a clean end between pieces from one in the middle of a piece.
    const bool none = re_ == 0;
    while (re_ < n) {
      auto r = co_await u_->Read(std::span<uint8_t>(rb_).subspan(re_));
      if (!r.ok()) {
        if (r.error() == ErrEof() && !(none && re_ == 0)) co_return net::ErrUnexpectedEof();
        co_return r.error();
      }
      re_ += *r;
    }
    co_return Status();
  }
  awaitable<Result<SegmentHeader>> readHeader() {
    if (auto st = co_await readAhead(kSealedHeaderSize); !st.ok()) co_return st.error();
    auto h = OpenHeader(key_, recv_.n, std::span<const uint8_t>(rb_.data() + rs_, kSealedHeaderSize));
    if (!h.ok()) co_return h.error();
    // Buffer position and nonce advance together, and only once the header has opened.
    rs_ += kSealedHeaderSize;
    recv_.Next();
    co_return *h;
  }
  awaitable<Status> openBody(SegmentHeader h, std::span<uint8_t> plain) {
    if (h.Length == 0) co_return Status();
    const size_t sealed = size_t(h.Length) + kTagSize;
    // A header may have used up the last buffered byte, in which case readAhead sees a clean end.
    // With a body still owed the stream was cut short, so the error is changed.
    if (auto st = co_await readAhead(sealed); !st.ok())
      co_return st.error() == ErrEof() ? net::ErrUnexpectedEof() : st.error();
    if (!Open(key_, recv_.n, std::span<const uint8_t>(rb_.data() + rs_, sealed), plain))
      co_return Error::New("mieru: segment fails authentication");
    rs_ += sealed;
    recv_.Next();
    co_return Status();
  }

  static constexpr size_t kReadAhead = 4 * (kMaxPayload + kSealedHeaderSize + kTagSize);

  StreamConnPtr u_;
  Key key_;
  // One counter per direction; each end's send_ must match the other end's recv_ step for step.
  NonceCounter send_, recv_;
  std::vector<uint8_t> rb_ = std::vector<uint8_t>(kReadAhead);
  size_t rs_ = 0, re_ = 0;  // unread bytes of rb_
  // The opened payload of a segment that did not fit the caller's buffer; pos_ is the next byte to
  // hand out, and pos_ == in_.size() means nothing is pending.
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Datagrams of one association, one per data segment: SOCKS5 address and
// payload.
class SealedPacketConn final : public DatagramConn {
 public:
  explicit SealedPacketConn(std::shared_ptr<SealedStream> s) : s_(std::move(s)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto seg = co_await s_->ReadSegment();
    if (!seg.ok()) co_return seg.error();
    auto d = DecodeDatagramSegment(seg->second);
    if (!d.ok()) co_return d.error();
    // A datagram longer than b is cut to fit and the rest is dropped, as with a UDP socket.
    size_t n = std::min(b.size(), d->payload.size());
    std::memcpy(b.data(), d->payload.data(), n);
    AddrPtr from;
    // The host may be an address in text form. Only a host that does not parse as one is returned
    // as a name.
    auto ip = d->host.empty() ? Result<IpAddr>(d->ip) : IpAddr::Parse(d->host);
    if (ip.ok())
      from = std::make_shared<UdpAddr>(ip->Unmap(), d->port);
    else
      from = std::make_shared<SocksAddr>(SocksAddr::FromHost(d->host, d->port));
    co_return std::pair<size_t, AddrPtr>{n, std::move(from)};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return errorf("invalid target address: {}", to ? to->String() : "<nil>");
    // The address shares the segment with the data, so the limit covers both. An IPv4 address
    // takes 7 bytes in SOCKS5 form (type, 4 address bytes, 2 port bytes), leaving kMaxPayload - 7
    // for data.
    std::vector<uint8_t> payload(addr->Bytes().begin(), addr->Bytes().end());
    payload.insert(payload.end(), b.begin(), b.end());
    if (payload.size() > kMaxPayload) co_return Error::New("mieru: datagram too large");
    if (auto st = co_await s_->WriteSegment(SegmentType::Data, payload); !st.ok()) co_return st.error();
    co_return b.size();
  }

  Error Close() override { return s_->Close(); }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::shared_ptr<SealedStream> s_;
};

uint16_t pickPort(const PortBinding& b) {
  // A range takes precedence over Port. The result 0 stands for an unusable range, which Store
  // relies on.
  if (b.PortRange.empty()) return uint16_t(b.Port);
  int begin = 0, end = 0;
  if (std::sscanf(b.PortRange.c_str(), "%d-%d", &begin, &end) != 2 || begin < 1 || end < begin || end > 65535)
    return 0;
  initSodium();
  // The bound is exclusive, hence the + 1: "2000-2009" draws 0 to 9 and gives 2000 to 2009, both
  // ends included.
  return uint16_t(begin + int(randombytes_uniform(uint32_t(end - begin + 1))));
}

std::vector<uint8_t> statusPayload(const Error& e) {
  std::vector<uint8_t> b = {uint8_t(e ? 1 : 0)};
  if (e) {
    // The cap keeps the failure text within a single segment. The client shows everything after
    // the first byte as the server's reason.
    std::string msg = e.Message().substr(0, 1024);
    b.insert(b.end(), msg.begin(), msg.end());
  }
  return b;
}

Metadata targetMetadata(const socks5::Addr& a, NetWork network) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::MIERU;
  m.DstPort = a.Port();
  // Literal addresses go to DstIP and names to Host, so the callbacks can tell whether a lookup is
  // still needed.
  auto ip = IpAddr::Parse(a.Host());
  if (ip.ok())
    m.DstIP = ip->Unmap();
  else
    m.Host = a.Host();
  return m;
}

// What the server's callbacks learn of the flow's client: the user whose
// key opened it, the underlay's two ends (RawSrcAddr the client's, InIP
// and InPort the server's).
void peerFields(Metadata& m, const std::string& user, const StreamConn& u) {
  m.InUser = user;
  m.RawSrcAddr = u.RemoteAddr();
  if (auto local = u.LocalAddr())
    if (auto ap = local->GetAddrPort()) {
      m.InIP = ap->addr.Unmap();
      m.InPort = ap->port;
    }
}

}  // namespace

Error Client::Store(const ClientConfig& config) {
  if (config.User.empty()) return Error::New("user name is empty");
  if (config.Password.empty()) return Error::New("password is empty");
  if (!config.ServerIP && config.ServerDomain.empty()) return Error::New("server address is empty");
  if (config.Binding.PortRange.empty() && (config.Binding.Port < 1 || config.Binding.Port > 65535))
    return Error::New("port is out of range");
  // The port drawn here only tests the range; open draws a fresh one for each connection.
  if (!config.Binding.PortRange.empty() && pickPort(config.Binding) == 0) return Error::New("invalid port range");
  if (config.TrafficPattern)
    if (Error e = ValidateTrafficPattern(*config.TrafficPattern)) return e;
  // Reached only when every check has passed, so a rejected configuration leaves the stored one in
  // place. running_ is not touched, and a running client uses the new configuration from its next
  // dial on.
  std::lock_guard lock(mu_);
  config_ = config;
  return Error();
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lock(mu_);
  if (!config_) return Error::New("no client configuration");
  // Returned as a copy, so open can suspend many times without holding the lock or seeing a later
  // Store.
  return *config_;
}

Error Client::Start() {
  std::lock_guard lock(mu_);
  if (!config_) return Error::New("no client configuration");
  if (!config_->Dial) return Error::New("no dialer");
  running_ = true;
  return Error();
}

Error Client::Stop() {
  std::lock_guard lock(mu_);
  // Only new dials are refused; streams already handed out keep running.
  running_ = false;
  return Error();
}

bool Client::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

awaitable<Result<StreamConnPtr>> Client::open(ContextPtr ctx, NetAddrSpec target) {
  auto cfg = Load();
  if (!cfg.ok()) co_return cfg.error();
  if (!IsRunning()) co_return Error::New("mieru client is not running");
  IpAddr server;
  if (cfg->ServerIP) {
    server = *cfg->ServerIP;
  } else {
    if (!cfg->Resolve) co_return Error::New("no resolver");
    auto ip = co_await cfg->Resolve(ctx, cfg->ServerDomain);
    if (!ip.ok()) co_return ip.error();
    server = *ip;
  }
  uint16_t port = pickPort(cfg->Binding);
  // The same key seals the segments and is given to the UDP underlay.
  Key key = UserKey(cfg->User, cfg->Password);
  StreamConnPtr u;
  if (cfg->Binding.TCP) {
    auto underlay = co_await cfg->Dial(ctx, server, port);
    if (!underlay.ok()) co_return underlay.error();
    u = *underlay;
  } else {
    if (!cfg->ListenPacket) co_return Error::New("no packet dialer");
    auto socket = co_await cfg->ListenPacket(ctx, server, port);
    if (!socket.ok()) co_return socket.error();
    u = NewUdpUnderlay(*socket, std::make_shared<UdpAddr>(server, port), key);
  }

  std::optional<socks5::Addr> addr;
  if (target.IP)
    addr = socks5::AddrFromStdAddrPort(AddrPort{*target.IP, target.Port});
  else
    addr = socks5::ParseAddr(JoinHostPort(target.Host, target.Port));
  if (!addr) {
    (void)u->Close();
    co_return errorf("invalid target {}:{}", target.Host, target.Port);
  }
  NonceCounter send;
  // A fresh random starting nonce per connection matters because the key depends only on the user
  // name and password and so repeats across connections.
  randombytes_buf(send.n.data(), send.n.size());
  auto prefix = send.n;
  // The server's nonce comes with its reply.
  auto stream = std::make_shared<SealedStream>(u, key, send, NonceCounter{});
  std::vector<uint8_t> req = {uint8_t(target.Network == "udp" ? kNetUDP : kNetTCP)};
  req.insert(req.end(), addr->Bytes().begin(), addr->Bytes().end());

  // Ties the handshake to ctx. done must be awaited on success and failure alike; it gets err by
  // pointer, so err is tested again after it.
  auto done = net::SetupContextForConn(ctx, u);
  Error err;
  if (auto st = co_await stream->WriteSegment(SegmentType::Open, req, prefix); !st.ok()) err = st.error();
  // Read straight from the underlay, before the stream reads anything: readAhead would otherwise
  // take the nonce bytes for the start of a segment. A server that closes without answering shows
  // up here.
  std::array<uint8_t, kNonceSize> serverNonce{};
  if (!err)
    if (auto r = co_await net::ReadFull(*u, serverNonce); !r.ok())
      err = wrapf(r.error(), "mieru: the server refused the connection: {}", r.error());
  if (!err) {
    stream->SetReceiveNonce(serverNonce);
    auto reply = co_await stream->ReadSegment();
    if (!reply.ok())
      err = reply.error();
    else if (reply->first != SegmentType::Reply || reply->second.empty())
      err = Error::New("mieru: unexpected reply");
    else if (reply->second[0] != kStatusOK)
      err = errorf("mieru: the server failed the request: {}",
                   std::string(reply->second.begin() + 1, reply->second.end()));
  }
  co_await done(&err);
  if (err) {
    (void)u->Close();
    co_return err;
  }
  co_return StreamConnPtr(stream);
}

awaitable<Result<StreamConnPtr>> Client::DialContext(ContextPtr ctx, NetAddrSpec target) {
  target.Network = "tcp";
  co_return co_await open(std::move(ctx), std::move(target));
}

awaitable<Result<DatagramConnPtr>> Client::DialPacket(ContextPtr ctx, NetAddrSpec target) {
  target.Network = "udp";
  auto s = co_await open(std::move(ctx), std::move(target));
  if (!s.ok()) co_return s.error();
  // The cast holds because open returns nothing but a SealedStream on success.
  co_return DatagramConnPtr(std::make_shared<SealedPacketConn>(std::static_pointer_cast<SealedStream>(*s)));
}

awaitable<Status> ServeConn(StreamConnPtr u, std::shared_ptr<const ServerConfig> config) {
  std::array<uint8_t, kNonceSize + kSealedHeaderSize> head{};
  // Reads exactly the nonce and one sealed header, so the body is still in the underlay when the
  // SealedStream starts with an empty buffer.
  if (auto r = co_await net::ReadFull(*u, head); !r.ok()) {
    (void)u->Close();
    co_return r.error();
  }
  NonceCounter recv;
  std::memcpy(recv.n.data(), head.data(), kNonceSize);
  std::span<const uint8_t> sealed(head.data() + kNonceSize, kSealedHeaderSize);
  std::optional<Key> key;
  std::optional<SegmentHeader> first;
  std::string userName;
  // The header names no user, so keys are tried in the map's order until one opens it. Each try
  // derives a key and uses the same nonce, which is why recv moves on only after the loop.
  for (const auto& [user, password] : config->Users) {
    Key k = UserKey(user, password);
    auto h = OpenHeader(k, recv.n, sealed);
    if (h.ok()) {
      key = k;
      first = *h;
      userName = user;
      break;
    }
  }
  if (!key || first->Type != SegmentType::Open) {
    // Nothing more is read from a client that no user's key opens.
    (void)u->Close();
    co_return Error::New("mieru: no user matches the connection");
  }
  // The header used up the first nonce; the body, read through the stream, needs the next.
  recv.Next();
  NonceCounter send;
  // The server picks its own starting nonce, as both directions share one key. It goes out in
  // front of the Reply.
  randombytes_buf(send.n.data(), send.n.size());
  auto prefix = send.n;
  auto s = std::make_shared<SealedStream>(u, *key, send, recv);
  auto body = co_await s->readBody(*first);
  if (!body.ok() || body->second.empty()) {
    (void)u->Close();
    co_return body.ok() ? Error::New("mieru: empty request") : body.error();
  }
  const auto& req = body->second;
  uint8_t network = req[0];
  std::span<const uint8_t> rest(req.data() + 1, req.size() - 1);
  if (rest.empty() || (network != kNetTCP && network != kNetUDP)) {
    (void)u->Close();
    co_return Error::New("mieru: bad request");
  }
  // The address form, checked by the SOCKS5 datagram reader.
  std::vector<uint8_t> asUDP = {0, 0, 0};
  // Three zero bytes stand in for the reserved and fragment fields of a SOCKS5 UDP header, so the
  // datagram reader accepts a bare address. Requiring an empty payload afterwards rejects extra
  // bytes behind the address.
  asUDP.insert(asUDP.end(), rest.begin(), rest.end());
  auto parsed = socks5::DecodeUDPPacket(asUDP);
  if (!parsed.ok() || !parsed->payload.empty()) {
    (void)u->Close();
    co_return Error::New("mieru: bad request address");
  }
  socks5::Addr target(std::vector<uint8_t>(rest.begin(), rest.end()));

  if (network == kNetTCP) {
    Metadata m = targetMetadata(target, NetWork::TCP);
    peerFields(m, userName, *u);
    if (config->HandleTCP) {
      // Answered at once; the handler relays the stream to its end.
      std::vector<uint8_t> ok = statusPayload(Error());
      if (auto st = co_await s->WriteSegment(SegmentType::Reply, ok, prefix); !st.ok()) {
        (void)u->Close();
        co_return st.error();
      }
      auto op = config->HandleTCP(s, std::move(m));
      co_await std::move(op);
      co_return Status();
    }
    // Dialled before replying, so the Reply can carry the outcome and the failure text reaches the
    // client.
    auto up = co_await config->DialTCP(m);
    std::vector<uint8_t> status = statusPayload(up.ok() ? Error() : up.error());
    auto st = co_await s->WriteSegment(SegmentType::Reply, status, prefix);
    if (!up.ok() || !st.ok()) {
      (void)u->Close();
      // The target was reached but the client could not be told, so the new connection has to be
      // closed here; no relay will take it over.
      if (up.ok()) (void)(*up)->Close();
      co_return up.ok() ? st.error() : up.error();
    }
    co_await net::Relay(s, *up);
    co_return Status();
  }
  if (!config->ListenUDP) {
    // The client learns the reason from the Reply. The refusal counts as a served connection, so
    // no error is returned.
    std::vector<uint8_t> status = statusPayload(Error::New("UDP is not supported"));
    (void)co_await s->WriteSegment(SegmentType::Reply, status, prefix);
    (void)u->Close();
    co_return Status();
  }
  Metadata m = targetMetadata(target, NetWork::UDP);
  peerFields(m, userName, *u);
  auto udp = co_await config->ListenUDP(m);
  std::vector<uint8_t> status = statusPayload(udp.ok() ? Error() : udp.error());
  auto st = co_await s->WriteSegment(SegmentType::Reply, status, prefix);
  if (!udp.ok() || !st.ok()) {
    (void)u->Close();
    if (udp.ok()) (void)(*udp)->Close();
    co_return udp.ok() ? st.error() : udp.error();
  }
  DatagramConnPtr packets = std::make_shared<SealedPacketConn>(s);
  // Both directions on this task's strand: the stream's I/O never runs on
  // two threads at once.
  auto ex = co_await asio::this_coro::executor;
  // One direction runs as its own task while the other is awaited here, so ServeConn returns when
  // the awaited one ends.
  SpawnOn(ex, PumpDatagrams(*udp, packets), "mieru udp out");
  co_await PumpDatagrams(packets, *udp);
  co_return Status();
}

}  // namespace krav::transport::mieru
