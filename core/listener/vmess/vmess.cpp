/*
 * Serves VMess client streams that the front accepts: the server object checks the header, and the
 * command it finds decides the path. TCP and mux streams go through the bridge handler, while UDP
 * streams are read here and given to the tunnel packet by packet. One Impl holds the shared state;
 * the front's callback and the refresh task hold it weakly, and a running stream holds it strongly
 * until it ends. Closing sets a flag once, stops the refresh timer and closes the front.
 */
#include "listener/vmess/vmess.hpp"

#include "adapter/inbound/builders.hpp"
#include "common/log/log.hpp"
#include "common/url.hpp"
#include "common/utils/uuid.hpp"
#include "component/ntp/ntp.hpp"
#include "listener/config/mux.hpp"
#include "listener/front/front.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/sing/handler.hpp"
#include "net/conn/custom_addr.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/vmess/server.hpp"


#include <atomic>

namespace krav::listener::vmess {

using adapter::inbound::Additions;
namespace tv = transport::vmess;
namespace socks5 = transport::socks5;

// The UDP path uses tunnel and additions directly; TCP and mux streams go through handler instead.
// refreshTimer stays null unless some user needs the legacy header.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::VmessServer config;
  TunnelPtr tunnel;
  Additions additions;
  sing::ListenerHandlerPtr handler;
  std::shared_ptr<tv::Server> server;
  front::FrontPtr front;
  std::atomic<bool> closed{false};
  std::shared_ptr<asio::steady_timer> refreshTimer;

  awaitable<void> handleStream(StreamConnPtr conn, Additions extra, safety::FirstRequestBound* bound);
  awaitable<void> serveUDP(StreamConnPtr conn, std::vector<uint8_t> target, Additions all);
};

namespace {

// One UDP request's replies: each datagram one chunk of the body.
struct VmessAssociation {
  StreamConnPtr conn;
  AsyncMutex writeMu;
  AddrPtr session;
};

// Each packet shares ownership of the association, so replies can still be written after the read
// loop has ended, as far as the stream allows.
class VmessPacket final : public UDPPacket, public UDPPacketInAddr {
 public:
  VmessPacket(std::shared_ptr<VmessAssociation> a, std::vector<uint8_t> payload)
      : a_(std::move(a)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  // Swapping with an empty vector frees the memory at once, which clear() would not. Data() is
  // empty afterwards, but WriteBack still works because it needs only the association.
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  AddrPtr LocalAddr() const override { return a_->session; }
  AddrPtr InAddr() const override { return a_->conn->LocalAddr(); }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr) override {
    // Packets of one association may reply at the same time on the same stream; the lock lets one
    // Write finish before the next starts. The address argument is ignored, so the client is not
    // told which source a reply came from.
    auto guard = co_await a_->writeMu.Lock();
    co_return co_await a_->conn->Write(b);
  }

 private:
  std::shared_ptr<VmessAssociation> a_;
  std::vector<uint8_t> payload_;
};

awaitable<void> refreshLoop(std::weak_ptr<Listener::Impl> weak, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(tv::kLegacyRefresh);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The strong pointer lives for one round only and is released before the next wait, so this
    // task does not keep the listener alive. The closed check also covers a cancel that ran while
    // no wait was pending.
    auto impl = weak.lock();
    if (ec || !impl || impl->closed.load()) co_return;
    impl->server->Refresh();
  }
}

// The name the bridge serves Mux.Cool under.
std::vector<uint8_t> muxTarget() {
  // A SOCKS5 address: type 3 (domain name), one length byte, the name, then a two-byte port of 0.
  // A name of 10 bytes gives 14 bytes in all; the length byte limits the name to 255.
  std::vector<uint8_t> t = {3, uint8_t(sing::kVmessMuxName.size())};
  t.insert(t.end(), sing::kVmessMuxName.begin(), sing::kVmessMuxName.end());
  t.push_back(0);
  t.push_back(0);
  return t;
}

}  // namespace

awaitable<void> Listener::Impl::serveUDP(StreamConnPtr conn, std::vector<uint8_t> target, Additions all) {
  auto a = std::make_shared<VmessAssociation>();
  a->conn = conn;
  // A fresh random id for each UDP request, so two requests from one client address still report
  // different local addresses.
  a->session = net::NewCustomAddr("Vmess", utils::NewUUIDV4().String(), conn->RemoteAddr());
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n.ok()) break;
    // The payload is copied because buf is reused by the next Read while the tunnel may still hold
    // this packet. A read of zero bytes passes on an empty packet; only an error ends the loop.
    auto packet = std::make_shared<VmessPacket>(a, std::vector<uint8_t>(buf.begin(), buf.begin() + long(*n)));
    // The metadata must be built before the next line, which moves the packet away.
    Metadata m = adapter::inbound::NewPacket(target, *packet, Type::VMESS, all);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

awaitable<void> Listener::Impl::handleStream(StreamConnPtr conn, Additions extra, safety::FirstRequestBound* bound) {
  // Keeps the stream as it came in, so that it is closed at the end on every path, refusal
  // included, whatever connection Accept gives back.
  StreamConnPtr received = conn;
  auto acc = co_await server->Accept(conn);
  if (acc.ok()) {
    // Reported only once the header is accepted; a refused client never gets here. Callers may
    // pass a null bound.
    if (bound) bound->Done();
    extra.push_back(adapter::inbound::WithInUser(acc->user));
    switch (acc->command) {
      case tv::kCommandTCP: {
        auto op = handler->HandleSocket(acc->target, acc->conn, std::move(extra));
        co_await std::move(op);
        break;
      }
      case tv::kCommandUDP: {
        // This path bypasses the handler, so the listener's own additions are put in here, ahead
        // of those of the stream.
        Additions all = additions;
        all.insert(all.end(), extra.begin(), extra.end());
        co_await serveUDP(acc->conn, std::move(acc->target), std::move(all));
        break;
      }
      default: {
        // The span must outlive the coroutine's frame.
        const std::vector<uint8_t> target = muxTarget();
        auto op = handler->HandleSocket(target, acc->conn, std::move(extra));
        co_await std::move(op);
        break;
      }
    }
  }
  (void)received->Close();
}

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::VmessServer settings,
                                                Options options) {
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  impl->tunnel = tunnel;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::VMESS;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-VMESS", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  // The caller's additions were moved into StartServer; from here on the ones it returned apply,
  // to UDP flows and to the front alike.
  additions = start->additions;
  impl->additions = additions;
  impl->handler = start->handler;
  impl->server = std::make_shared<tv::Server>(&component::ntp::Now);
  // Keyed by ID: users without a name, or sharing one, all connect.
  for (const auto& u : settings.Users) impl->server->AddUser(u.Username, u.UUID, u.AlterID);

  front::Settings fs = front::SocketSettingsOf(settings, tunnel);
  fs.WsPath = settings.WsPath;
  fs.GrpcServiceName = settings.GrpcServiceName;
  fs.RealityConfig = settings.RealityConfig;
  // The front keeps this callback and Impl owns the front, so a strong pointer here would be a
  // cycle that keeps both alive. The lock inside the callback holds Impl while handleStream runs
  // on it.
  std::weak_ptr<Impl> weak = impl;
  front::ConnHandler serve = [weak](StreamConnPtr c, Additions a, safety::FirstRequestBound* b) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    co_await impl->handleStream(std::move(c), std::move(a), b);
  };
  // VMess encrypts its own body: plain TCP is served as it is.
  front::PlainSocketRule rule = []() -> Error { return {}; };
  auto f = front::Front::New(fs, std::move(serve), additions, rule, "vmess");
  if (!f.ok()) return f.error();
  impl->front = *f;
  if (impl->server->HasLegacyUsers()) {
    // The loop waits a full interval before its first refresh, so the first one is done here.
    impl->server->Refresh();
    auto ex = runtime::NewStrand();
    impl->refreshTimer = std::make_shared<asio::steady_timer>(ex);
    SpawnOn(ex, refreshLoop(weak, impl->refreshTimer), "vmess legacy refresh");
  }
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<void> Listener::HandleConn(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // A copy of its own, so Impl outlives this call even if the Listener is destroyed meanwhile.
  auto impl = impl_;
  co_await impl->handleStream(std::move(conn), std::move(additions), bound);
}

Error Listener::Close() {
  // The exchange lets only the first call do the work; later ones, such as the destructor's after
  // an explicit Close, return no error.
  if (!impl_ || impl_->closed.exchange(true)) return {};
  // A timer must not be used from two threads at once, so the cancel runs on the strand of the
  // refresh loop. The captured pointer keeps the timer alive until then.
  if (impl_->refreshTimer) asio::post(impl_->refreshTimer->get_executor(), [t = impl_->refreshTimer] { t->cancel(); });
  return impl_->front ? impl_->front->Close() : Error();
}

std::vector<AddrPtr> Listener::AddrList() const {
  return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{};
}

std::string Listener::Config() const { return config::RecordJSON(impl_->config); }

// The user ID is not checked here. Text of the form name:id@host gives Username name and UUID id;
// without a user part both stay empty.
Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = url::ParseURL(text);
  if (!u.ok()) return u.error();
  VmessURL out;
  out.Address = u->host;
  if (u->hasUser) {
    out.Username = u->username;
    out.UUID = u->password;
  }
  return out;
}

}  // namespace krav::listener::vmess
