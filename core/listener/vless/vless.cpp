/*
 * Serves VLESS clients: the front hands each stream to Impl::serve, which runs the decryption
 * handshake if one is configured and passes the result to newConnection. That reads exactly one
 * request, looks the user up by id, checks the flow and gives the stream to the handler or the mux
 * server, depending on the command. Replies pass through ServerConn, which puts the response
 * header in front of the first write. Listener::New builds all this in an order that lets a failed
 * step undo the earlier ones, and the callbacks hold Impl weakly so that they do not keep it
 * alive.
 */
#include "listener/vless/vless.hpp"

#include "adapter/inbound/builders.hpp"
#include "common/alarm.hpp"
#include "common/utils/uuid.hpp"
#include "listener/front/front.hpp"
#include "listener/muxcool/muxcool.hpp"
#include "listener/safety/secret_table.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/safety/server_safety.hpp"
#include "listener/sing/handler.hpp"
#include "listener/vless/request.hpp"
#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/vless/encryption/settings.hpp"
#include "transport/vless/vision/vision.hpp"

#include <array>
#include <atomic>

namespace krav::listener::vless {

using adapter::inbound::Additions;

namespace {

// The one flow newConnection serves; another is refused even when it is the one configured for the
// user.
constexpr std::string_view kVision = "xtls-rprx-vision";
// The decryption's sessions are swept this often.
constexpr std::chrono::seconds kCleanupEvery{60};

struct User {
  std::string name;
  std::string flow;
};

std::string uuidText(const std::array<uint8_t, 16>& id) {
  utils::UUID u;
  u.bytes = id;
  return u.String();
}

// SOCKS5 bytes as a destination of the bridge.
void setDestination(sing::ConnMetadata& cm, std::span<const uint8_t> socks) {
  transport::socks5::Addr a(std::vector<uint8_t>(socks.begin(), socks.end()));
  // Whatever destination cm carried is cleared first, so a name and an address from different
  // targets are never both set.
  cm.Destination = {};
  cm.DestinationHost.clear();
  cm.Destination.port = a.Port();
  if (socks.empty()) return;
  if (socks[0] == transport::socks5::AtypDomainName) {
    cm.DestinationHost = a.Host();
  } else if (auto ip = IpAddr::Parse(a.Host()); ip.ok()) {
    // An IPv4 address written in IPv6 form is reduced to plain IPv4, as is done for the source in
    // serve.
    cm.Destination.addr = ip->Unmap();
  }
}

// The client's stream as the bridge sees it: the response 00 00 goes in
// front of the first bytes written back.
class ServerConn final : public StreamConn {
 public:
  explicit ServerConn(StreamConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  // The first write joins the response and the payload in one buffer, but the count returned
  // leaves the response out: 10 bytes given, 12 sent, 10 reported. Later writes go straight
  // through.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (written_.load()) co_return co_await c_->Write(b);
    std::vector<uint8_t> out;
    out.reserve(b.size() + 2);
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), b.begin(), b.end());
    // Set before the write can suspend, so a Write that starts meanwhile does not add the two
    // bytes a second time.
    written_ = true;
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  std::shared_ptr<StreamConn> Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  // Going around this object before the first write would lose the response, so the writer becomes
  // replaceable only afterwards. Reads are passed on unchanged and can be bypassed from the start.
  bool WriterReplaceable() const override { return written_.load(); }
  bool WriterPossiblyReplaceable() const override { return !written_.load(); }

 private:
  StreamConnPtr c_;
  std::atomic<bool> written_{false};
};

// Command 2: packets of a 2-byte length and the payload, all to and from
// the request's target.
class ServerPacketConn final : public sing::PacketConn {
 public:
  ServerPacketConn(StreamConnPtr c, sing::ConnMetadata dst) : c_(std::move(c)), dst_(std::move(dst)) {}
  // The length is big-endian: 01 02 announces 258 bytes. A length of 0 gives an empty datagram
  // without a second read. The packets carry no address, so each one is labelled with the
  // request's target.
  awaitable<Result<Datagram>> ReadPacket() override {
    uint8_t two[2];
    if (auto st = co_await net::ReadFull(*c_, two); !st.ok()) co_return st.error();
    Datagram d;
    d.payload.resize(size_t(two[0]) << 8 | two[1]);
    if (!d.payload.empty())
      if (auto st = co_await net::ReadFull(*c_, d.payload); !st.ok()) co_return st.error();
    d.destination = dst_.Destination;
    d.host = dst_.DestinationHost;
    co_return d;
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort) override {
    // 65535 is the most the two length bytes can express; a larger size would be cut and the
    // client would lose the packet boundaries.
    if (b.size() > 0xFFFF) co_return Error::New("packet too large");
    std::vector<uint8_t> out;
    out.reserve(b.size() + 2);
    out.push_back(uint8_t(b.size() >> 8));
    out.push_back(uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    // Held until the write has finished, so packets sent at the same time cannot mix their bytes
    // on the stream.
    auto guard = co_await mu_.Lock();
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { (void)c_->SetReadDeadline(t); }
  Error Close() override { return c_->Close(); }

 private:
  StreamConnPtr c_;  // the ServerConn: the response goes first
  sing::ConnMetadata dst_;
  AsyncMutex mu_;
};

}  // namespace

// State shared by the listener, the connections being served and the cleanup alarm. It must be
// owned by a shared_ptr, because scheduleCleanup takes a weak pointer to itself.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::VlessServer config;
  // Keyed by the 16-byte id: a user's flow is its own even when two users
  // share a name (or have none).
  safety::SecretTable<User> users;
  sing::ListenerHandlerPtr handler;
  // Null when no decryption is configured; serve then reads the request from the stream as it
  // came.
  std::shared_ptr<transport::vless::encryption::ServerInstance> decryption;
  runtime::AlarmId cleanup = 0;
  front::FrontPtr front;

  awaitable<Error> serve(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound);
  awaitable<Error> newConnection(StreamConnPtr conn, sing::ConnMetadata cm, safety::FirstRequestBound* bound);
  void scheduleCleanup();
};

// Each alarm fires once and sets the next after its sweep. The chain ends when Impl is gone or the
// decryption is closed, and the weak pointer keeps a waiting alarm from prolonging Impl's life.
void Listener::Impl::scheduleCleanup() {
  std::weak_ptr<Impl> weak = weak_from_this();
  cleanup = runtime::SetAlarm(Clock::now() + kCleanupEvery, [weak] {
    auto self = weak.lock();
    if (!self || !self->decryption || self->decryption->Closed()) return;
    self->decryption->Cleanup(std::chrono::system_clock::now());
    self->scheduleCleanup();
  });
}

// Returns errors without closing the stream; serve does that.
awaitable<Error> Listener::Impl::newConnection(StreamConnPtr conn, sing::ConnMetadata cm,
                                               safety::FirstRequestBound* bound) {
  std::vector<uint8_t> head;
  RequestParse p;
  for (;;) {
    auto r = ParseRequest(head);
    if (!r.ok()) co_return r.error();
    if (r->need == 0) {
      p = std::move(*r);
      break;
    }
    // Exactly the request: what follows belongs to the payload.
    size_t at = head.size();
    // need is a total, so only the new tail is read: going from 18 to 19 reads one byte. The
    // buffer is then parsed again from its start.
    head.resize(r->need);
    auto st = co_await net::ReadFull(*conn, std::span<uint8_t>(head).subspan(at));
    if (!st.ok()) co_return st.error();
  }
  Request& req = p.request;
  const User* user = users.Find(std::span<const uint8_t>(req.uuid));
  if (!user) co_return Error::New("unknown UUID: " + uuidText(req.uuid));
  cm.User = user->name;
  // Two checks: the flow must be the user's own, and it must also be one this server implements.
  if (!req.flow.empty()) {
    if (req.flow != user->flow)
      co_return Error::New("flow mismatch: expected " + (user->flow.empty() ? std::string("none") : user->flow) +
                           ", but got " + req.flow);
    if (req.flow != kVision) co_return Error::New("unknown flow: " + req.flow);
  }
  // Reached only with a whole request, a known user and an accepted flow. The command is not
  // checked yet, so an unknown one still fails after this. bound may be null.
  if (bound) bound->Done();
  StreamConnPtr served = std::make_shared<ServerConn>(conn);
  bool vision = req.flow == kVision;
  if (vision) {
    auto v = transport::vless::vision::NewConn(served, conn, req.uuid);
    if (!v.ok()) co_return Error::New("initialize vision: " + v.error().Message());
    served = *v;
  }
  switch (req.command) {
    case 1: {
      setDestination(cm, req.target);
      auto op = handler->NewConnection(Context::Background(), served, std::move(cm));
      co_return co_await std::move(op);
    }
    case 2: {
      if (vision) co_return Error::New(std::string(kVision) + " flow does not support UDP");
      setDestination(cm, req.target);
      // cm is copied here because the handler call below moves it away, while the packet
      // connection needs the destination for every datagram.
      auto pc = std::make_shared<ServerPacketConn>(served, cm);
      auto op = handler->NewPacketConnection(Context::Background(), pc, std::move(cm));
      co_return co_await std::move(op);
    }
    case 3: {
      // No destination is set: a request with command 3 ends after the command and has no target.
      auto op = muxcool::Serve(handler, Context::Background(), served, std::move(cm));
      co_return co_await std::move(op);
    }
    default:
      co_return Error::New("unknown command: " + std::to_string(req.command));
  }
}

awaitable<Error> Listener::Impl::serve(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // Kept because conn is replaced by the decrypted stream, while the client's address is taken
  // from the original one.
  StreamConnPtr received = conn;
  if (decryption) {
    auto d = co_await decryption->Handshake(conn);
    // A failed handshake closes the stream: nothing else would.
    if (!d.ok()) {
      (void)received->Close();
      co_return d.error();
    }
    conn = *d;
  }
  sing::ConnMetadata cm;
  if (auto r = received->RemoteAddr())
    if (auto ap = r->GetAddrPort()) cm.Source = {ap->addr.Unmap(), ap->port};
  cm.Additions = std::move(additions);
  // conn is passed as a copy so that it can still be closed below. It is closed only on an error.
  auto op = newConnection(conn, std::move(cm), bound);
  Error err = co_await std::move(op);
  if (err) (void)conn->Close();
  co_return err;
}

Listener::~Listener() { (void)Close(); }

namespace {

// The handler's settings; reuse and download settings are the client's.
transport::xhttp::Config vlessXhttpConfig(const config::XHTTPConfig& x) {
  // Copied field by field, so a setting added to the configuration has no effect until it is also
  // copied here.
  transport::xhttp::Config c;
  c.Path = x.Path;
  c.Host = x.Host;
  c.Mode = x.Mode;
  c.XPaddingBytes = x.XPaddingBytes;
  c.XPaddingObfsMode = x.XPaddingObfsMode;
  c.XPaddingKey = x.XPaddingKey;
  c.XPaddingHeader = x.XPaddingHeader;
  c.XPaddingPlacement = x.XPaddingPlacement;
  c.XPaddingMethod = x.XPaddingMethod;
  c.UplinkHTTPMethod = x.UplinkHTTPMethod;
  c.SessionPlacement = x.SessionPlacement;
  c.SessionKey = x.SessionKey;
  c.SeqPlacement = x.SeqPlacement;
  c.SeqKey = x.SeqKey;
  c.UplinkDataPlacement = x.UplinkDataPlacement;
  c.UplinkDataKey = x.UplinkDataKey;
  c.UplinkChunkSize = x.UplinkChunkSize;
  c.NoSSEHeader = x.NoSSEHeader;
  c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
  c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  return c;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::VlessServer settings,
                                                Options options) {
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::VLESS;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-VLESS", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  // The caller's list was moved into StartServer; the list it returns is the one the front
  // receives.
  additions = start->additions;
  impl->handler = start->handler;
  for (const auto& u : settings.Users) {
    utils::UUID id = utils::UUIDMap(u.UUID);
    // Keyed by the raw id bytes, the same form newConnection takes from the request.
    impl->users.Put(std::span<const uint8_t>(id.bytes), User{u.Username, u.Flow});
  }
  auto dec = transport::vless::encryption::NewServer(settings.Decryption);
  if (!dec.ok()) return dec.error();
  impl->decryption = *dec;
  // The decryption instance is closed again when a later step fails.
  struct CloseOnFailure {
    // A reference to New's own pointer, which is why the guard has to be disarmed before that
    // pointer is moved out.
    std::shared_ptr<Impl>& impl;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed && impl->decryption) (void)impl->decryption->Close();
    }
  } guard{impl};

  const auto& x = settings.XHTTPConfig;
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" && x.Mode != "stream-one")
    return Error::New("unsupported xhttp mode");

  front::Settings fs = front::SocketSettingsOf(settings, tunnel);
  fs.WsPath = settings.WsPath;
  fs.GrpcServiceName = settings.GrpcServiceName;
  fs.RealityConfig = settings.RealityConfig;
  // A path, a host or a mode turns XHTTP on; the other XHTTP settings alone do not.
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) fs.XHTTP = vlessXhttpConfig(x);
  // Impl owns the front and the front is given this handler, so a strong pointer here would form a
  // cycle. Each running connection locks its own reference instead.
  std::weak_ptr<Impl> weak = impl;
  front::ConnHandler serve = [weak](StreamConnPtr c, Additions a, safety::FirstRequestBound* b) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    (void)co_await impl->serve(std::move(c), std::move(a), b);
  };
  bool insecure = false;
  bool decrypting = impl->decryption != nullptr;
  // Decryption is tested first, so with it on, AllowInsecure has no effect and no warning follows.
  // The lambda refers to New's locals and must not be called after New returns.
  front::PlainSocketRule rule = [&settings, &insecure, decrypting]() -> Error {
    if (decrypting) return {};
    if (settings.AllowInsecure) {
      insecure = true;
      return {};
    }
    return Error::New("disallow using Vless without any certificates/reality/decryption/allow-insecure config");
  };
  auto f = front::Front::New(fs, std::move(serve), additions, rule, "vless");
  if (!f.ok()) return f.error();
  // Comes after the front has opened, so a start that fails gives no warning.
  if (insecure) safety::WarnInsecure("VLESS", options.Name.empty() ? "DEFAULT-VLESS" : options.Name);
  impl->front = *f;
  // Must come before the return: that moves impl out and leaves it null, and an armed guard would
  // then dereference it.
  guard.armed = false;
  // Started last, when no later step can fail and leave an alarm behind.
  if (impl->decryption) impl->scheduleCleanup();
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<Error> Listener::HandleConn(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // A reference of its own keeps Impl alive while the connection is served, even if the Listener
  // is destroyed meanwhile.
  auto impl = impl_;
  co_return co_await impl->serve(std::move(conn), std::move(additions), bound);
}

// The front is closed first, then the sweep is cancelled and the decryption closed. Only the
// front's error is returned. The destructor calls this too, so it has to tolerate a listener that
// is already closed.
Error Listener::Close() {
  if (!impl_) return {};
  Error err;
  if (impl_->front) err = impl_->front->Close();
  runtime::CancelAlarm(std::exchange(impl_->cleanup, 0));
  if (impl_->decryption && !impl_->decryption->Closed()) (void)impl_->decryption->Close();
  return err;
}

std::vector<AddrPtr> Listener::AddrList() const {
  return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{};
}

// Gives the settings as New received them, since they are copied before anything is derived from
// them.
std::string Listener::Config() const { return config::RecordJSON(impl_->config); }

}  // namespace krav::listener::vless
