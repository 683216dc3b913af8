/*
 * Runs the mieru inbound by joining the transport engine to the tunnel. Start binds the configured
 * ports, then spawns accept loops for TCP and packet loops for UDP, which share one engine config.
 * Its callbacks turn a client's TCP request into a tunnel connection and a UDP request into a
 * MieruAssociation. The association carries datagrams both ways: WriteTo hands them to the tunnel,
 * and the replies it writes back are queued for ReadFrom. Server's mutex covers its listeners and
 * running flag, so Start and Stop exclude each other.
 */
#include "listener/mieru/mieru.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/async.hpp"
#include "net/socket/accept_loop.hpp"
#include "transport/mieru/udp_underlay.hpp"

#include <atomic>
#include <deque>

namespace krav::listener::mieru {

using adapter::inbound::Additions;

namespace {

Metadata mieruTarget(NetWork network, const Metadata& request) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::MIERU;
  m.DstPort = request.DstPort;
  // A host name takes precedence and leaves DstIP unset; the address is used only without one,
  // with IPv4-mapped forms reduced to IPv4.
  if (!request.Host.empty())
    m.Host = request.Host;
  else
    m.DstIP = request.DstIP.Unmap();
  return m;
}

AddrPtr mieruInAddr(const Metadata& request) {
  if (!request.InIP.IsValid()) return nullptr;
  return std::make_shared<TcpAddr>(request.InIP, request.InPort);
}

// One UDP association as the engine's packet connection: each datagram
// the client sends is one packet of the tunnel; the replies queue here
// until the engine reads them.
class MieruAssociation final : public DatagramConn, public std::enable_shared_from_this<MieruAssociation> {
 public:
  // Objects must be owned by a shared_ptr, as mieruAssociate makes them, because WriteTo calls
  // shared_from_this.
  MieruAssociation(TunnelPtr tunnel, Metadata request, Additions additions)
      : tunnel_(std::move(tunnel)), request_(std::move(request)), additions_(std::move(additions)) {}

  // Serves the queue before looking at closed_, so replies queued before Close are still
  // delivered. A datagram longer than b is cut: 1500 bytes read into a 1200-byte buffer return
  // 1200, and the rest is lost.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (!queue_.empty()) {
          auto [data, from] = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(b.size(), data.size());
          std::copy_n(data.begin(), n, b.begin());
          co_return std::pair<size_t, AddrPtr>{n, from};
        }
        if (closed_) co_return ErrClosed();
      }
      // Waits with mu_ released, so push can get in. A queued datagram is taken without acquiring
      // its permit, so a later wait may return at once with nothing queued; the loop then checks
      // again.
      if (auto st = co_await ready_.Acquire(); !st.ok()) co_return st.error();
    }
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    if (!to) co_return Error::New("mieru: datagram without a destination");
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.Type = Type::MIERU;
    auto ap = to->GetAddrPort();
    if (ap) m.DstPort = ap->port;
    // A valid IP becomes the destination; otherwise the address's host string is used, if it has
    // one.
    if (ap && ap->addr.IsValid())
      m.DstIP = ap->addr.Unmap();
    else if (auto host = to->AddrString())
      m.Host = *host;
    adapter::inbound::WithSrcAddr(request_.RawSrcAddr)(m);
    adapter::inbound::WithInAddr(mieruInAddr(request_))(m);
    // Applied last, so the additions act on metadata that already has its source and inbound
    // addresses.
    adapter::inbound::ApplyAdditions(m, additions_);
    // Copies the bytes, since b only borrows the caller's buffer and the packet may outlive this
    // call. The packet also holds the association, which keeps the reply path alive.
    auto packet = std::make_shared<Packet>(shared_from_this(), std::vector<uint8_t>(b.begin(), b.end()));
    tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
    co_return b.size();
  }

  // A second call does nothing. The flag is set before the permit is released, so a reader woken
  // from an empty queue finds closed_ set and returns.
  Error Close() override {
    {
      std::lock_guard g(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    ready_.Release();
    return {};
  }
  AddrPtr LocalAddr() const override { return mieruInAddr(request_); }

 private:
  class Packet final : public UDPPacket, public UDPPacketInAddr {
   public:
    Packet(std::shared_ptr<MieruAssociation> a, std::vector<uint8_t> data) : a_(std::move(a)), data_(std::move(data)) {}
    std::span<const uint8_t> Data() const override { return data_; }
    // Swapping with an empty vector frees the memory at once, where clear() would keep the
    // capacity. Data() is empty afterwards.
    void Drop() override { std::vector<uint8_t>().swap(data_); }
    // The client's end of the underlay.
    AddrPtr LocalAddr() const override { return a_->request_.RawSrcAddr; }
    AddrPtr InAddr() const override { return a_->LocalAddr(); }
    // The from address travels with the bytes through the queue and comes out as the sender in
    // ReadFrom.
    awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
      if (!from) co_return Error::New("address is invalid");
      a_->push(std::vector<uint8_t>(b.begin(), b.end()), std::move(from));
      co_return b.size();
    }

   private:
    std::shared_ptr<MieruAssociation> a_;
    std::vector<uint8_t> data_;
  };

  // Datagrams arriving after Close are discarded. The permit is released outside the lock, so the
  // woken reader does not run straight into a held mutex.
  void push(std::vector<uint8_t> data, AddrPtr from) {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      queue_.emplace_back(std::move(data), std::move(from));
    }
    ready_.Release();
  }

  TunnelPtr tunnel_;
  Metadata request_;
  Additions additions_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<uint8_t>, AddrPtr>> queue_;
  bool closed_ = false;
  AsyncSemaphore ready_{0};
};

awaitable<Result<DatagramConnPtr>> mieruAssociate(TunnelPtr tunnel, Additions additions, Metadata request) {
  co_return DatagramConnPtr(std::make_shared<MieruAssociation>(std::move(tunnel), std::move(request), std::move(additions)));
}

awaitable<void> mieruConnect(TunnelPtr tunnel, Additions additions, StreamConnPtr stream, Metadata request) {
  Metadata m = ConnectMetadata(request, additions);
  co_await tunnel->HandleTCPConn(std::move(stream), std::move(m));
}

// The callbacks capture the tunnel and additions by value and pass copies into the coroutines, so
// a running request does not depend on the callback object.
std::shared_ptr<const transport::mieru::ServerConfig> mieruEngineConfig(const ServerSettings& s, TunnelPtr tunnel,
                                                                   Additions additions) {
  auto c = std::make_shared<transport::mieru::ServerConfig>();
  c->Users = s.Users;
  // The engine answers the open first; the tunnel dials and relays the
  // stream itself.
  c->HandleTCP = [tunnel, additions](StreamConnPtr stream, Metadata request) {
    return mieruConnect(tunnel, additions, std::move(stream), std::move(request));
  };
  c->ListenUDP = [tunnel, additions](Metadata request) {
    return mieruAssociate(tunnel, additions, std::move(request));
  };
  return c;
}

std::string mieruHostPort(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// The ports of a binding: its one port or every port of "begin-end".
std::vector<int> mieruBindingPorts(const transport::mieru::PortBinding& b) {
  // "9000-9002" gives 9000, 9001 and 9002, both ends included. Without a dash, npos + 1 wraps to
  // 0, both substrings are the whole text, and the result is one port. The parts must be numeric,
  // because std::stoi throws otherwise.
  if (b.PortRange.empty()) return {b.Port};
  auto dash = b.PortRange.find('-');
  int first = std::stoi(b.PortRange.substr(0, dash));
  int last = std::stoi(b.PortRange.substr(dash + 1));
  std::vector<int> out;
  for (int p = first; p <= last; ++p) out.push_back(p);
  return out;
}

}  // namespace

Metadata ConnectMetadata(const Metadata& request, const Additions& additions) {
  Metadata m = mieruTarget(NetWork::TCP, request);
  adapter::inbound::WithInUser(request.InUser)(m);
  adapter::inbound::WithSrcAddr(request.RawSrcAddr)(m);
  adapter::inbound::WithInAddr(mieruInAddr(request))(m);
  adapter::inbound::ApplyAdditions(m, additions);
  return m;
}

// Binds every port before spawning any task. If a later port fails, closeAll closes those already
// bound, the members stay untouched and Start can be called again. On a running server it returns
// success without applying the new arguments.
Error Server::Start(TunnelPtr tunnel, Additions additions) {
  std::lock_guard g(mu_);
  if (running_) return {};
  auto config = mieruEngineConfig(settings_, tunnel, std::move(additions));
  std::vector<StreamListenerPtr> tcp;
  std::vector<DatagramConnPtr> udp;
  auto closeAll = [&] {
    for (auto& l : tcp) (void)l->Close();
    for (auto& u : udp) (void)u->Close();
  };
  for (const auto& b : settings_.Bindings)
    for (int port : mieruBindingPorts(b)) {
      std::string addr = mieruHostPort(settings_.ListenIP, port);
      if (b.TCP) {
        auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", addr);
        if (!l.ok()) {
          closeAll();
          return l.error();
        }
        tcp.push_back(*l);
      } else {
        auto u = adapter::inbound::ListenPacketContext(Context::Background(), "udp", addr);
        if (!u.ok()) {
          closeAll();
          return u.error();
        }
        udp.push_back(*u);
      }
    }
  // Each start gets a flag of its own. An accept loop left from an earlier run still sees its flag
  // set and cannot be revived by a restart.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  for (const auto& l : tcp) {
    auto serve = [config](StreamConnPtr c) {
      // Each connection gets its own task on its strand, so the accept loop need not wait for it.
      // The lambda takes its values as parameters, which live in the coroutine frame; captures
      // would die with the temporary lambda.
      SpawnOn(net::socket::ConnStrand(c),
              [](StreamConnPtr c, std::shared_ptr<const transport::mieru::ServerConfig> cfg) -> awaitable<void> {
                (void)co_await transport::mieru::ServeConn(c, cfg);
                (void)c->Close();
              }(c, config),
              "mieru conn");
    };
    Spawn(
        [](StreamListenerPtr l, std::shared_ptr<std::atomic<bool>> stopped,
           net::socket::ServeAccepted serve) -> awaitable<void> {
          std::function<bool()> isStopped = [stopped] { return stopped->load(); };
          std::string name = "mieru";
          (void)co_await net::socket::AcceptLoop(l, name, isStopped, serve);
        }(l, stopped, serve),
        "mieru accept");
  }
  // These loops get no stop flag; Stop reaches them by closing their sockets.
  for (const auto& u : udp) Spawn(
      [](DatagramConnPtr u, std::shared_ptr<const transport::mieru::ServerConfig> cfg) -> awaitable<void> {
        (void)co_await transport::mieru::ServePackets(u, cfg);
      }(u, config),
      "mieru udp");
  tcp_ = std::move(tcp);
  udp_ = std::move(udp);
  stopped_ = stopped;
  running_ = true;
  return {};
}

Error Server::Stop() {
  std::lock_guard g(mu_);
  if (!running_) return {};
  running_ = false;
  // Set before the listeners close, so an accept loop whose accept then fails can already see that
  // the stop was intended.
  stopped_->store(true);
  Error last;
  // Goes through all sockets despite errors and returns the last one. Accepted connections are not
  // recorded in the server, so they are not closed here.
  for (auto& l : tcp_)
    if (Error e = l->Close()) last = e;
  for (auto& u : udp_)
    if (Error e = u->Close()) last = e;
  tcp_.clear();
  udp_.clear();
  return last;
}

bool Server::IsRunning() const {
  std::lock_guard g(mu_);
  return running_;
}

// Lists TCP listeners before UDP sockets, and nothing after Stop, which clears both.
std::vector<AddrPtr> Server::AddrList() const {
  std::lock_guard g(mu_);
  std::vector<AddrPtr> out;
  for (const auto& l : tcp_) out.push_back(l->Addr());
  for (const auto& u : udp_) out.push_back(u->LocalAddr());
  return out;
}

}  // namespace krav::listener::mieru
