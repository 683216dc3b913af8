#include "component/loopback/loopback.hpp"

#include "common/path.hpp"
#include "common/xsync/map.hpp"
#include "component/iface/iface.hpp"
#include "net/conn/callback_conn.hpp"

namespace krav::component::loopback {

namespace {

struct Unit {};

// One live connection by both of its ends. A client of one of our own
// listeners may well use the same local port as one of our outgoing
// connections (the kernel reuses a local port for other destinations), so
// only the whole pair says that a new inbound is our own connection coming
// back.
struct EndPair {
  AddrPort local;
  AddrPort remote;
  friend bool operator==(const EndPair&, const EndPair&) = default;
};

struct EndPairHasher {
  uint64_t operator()(const EndPair& p, uint64_t seed) const noexcept {
    std::hash<AddrPort> h;
    return xsync::detail::hashInt(static_cast<uint64_t>(h(p.local)) * 1000003u ^ h(p.remote), seed);
  }
};

bool DetectorDisabled() {
  static const bool disabled = EnvSwitch("DISABLE_LOOPBACK_DETECTOR");
  return disabled;
}

// An address of a connection as an (unmapped IP, port) key, if it has a
// usable one.
std::optional<AddrPort> LocalKey(const AddrPtr& local) {
  Metadata scratch;
  if (scratch.SetRemoteAddr(local)) return std::nullopt;
  IpAddr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return AddrPort{ip, scratch.DstPort};
}

// The inbound's far end (source) and near end: the listener's local
// address, else (TUN) the destination it was addressed to.
std::optional<EndPair> InboundEnds(const Metadata& m) {
  IpAddr src = m.SrcIP.Unmap();
  if (!src.IsValid()) return std::nullopt;
  AddrPort nearEnd{m.InIP.Unmap(), m.InPort};
  if (!nearEnd.addr.IsValid()) nearEnd = AddrPort{m.DstIP.Unmap(), m.DstPort};
  if (!nearEnd.addr.IsValid()) return std::nullopt;
  return EndPair{AddrPort{src, m.SrcPort}, nearEnd};
}

Error Refuse(const Metadata& metadata) {
  return wrapf(ErrReject(), "{} to: {}", ErrReject(), metadata.RemoteAddress());
}

}  // namespace

struct Detector::State {
  // Outgoing connections by (local end, remote end).
  xsync::Map<EndPair, Unit, EndPairHasher> connMap;
  xsync::Map<uint16_t, Unit> packetConnMap;
};

const Error& ErrReject() {
  static const Error& e = *new Error(Error::New("reject loopback connection"));
  return e;
}

Detector NewDetector() {
  if (DetectorDisabled()) return Detector();
  return Detector(std::make_shared<Detector::State>());
}

ConnPtr Detector::NewConn(ConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto local = LocalKey(conn->LocalAddr());
  auto remote = LocalKey(conn->RemoteAddr());
  if (!local || !remote) return conn;
  EndPair key{*local, *remote};
  state_->connMap.Store(key, Unit{});
  // The wrapper keeps the sets alive: the connection may outlive its adapter.
  return net::NewCloseCallbackConn(std::move(conn), [state = state_, key] {
    state->connMap.LoadAndDelete(key);
  });
}

PacketConnPtr Detector::NewPacketConn(PacketConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto key = LocalKey(conn->LocalAddr());
  if (!key) return conn;
  uint16_t port = key->port;
  state_->packetConnMap.Store(port, Unit{});
  return net::NewCloseCallbackPacketConn(std::move(conn), [state = state_, port] {
    state->packetConnMap.LoadAndDelete(port);
  });
}

Error Detector::CheckConn(const Metadata& metadata) const {
  if (!state_) return Error();
  auto ends = InboundEnds(metadata);
  if (!ends) return Error();
  // Our connection from L to R arrives at our listener R as a client L.
  if (state_->connMap.Load(EndPair{ends->local, ends->remote}).second) return Refuse(metadata);
  return Error();
}

Error Detector::CheckPacketConn(const Metadata& metadata) const {
  if (!state_) return Error();
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Error();
  auto local = iface::IsLocalIp(src);
  if (!local.ok()) return local.error();
  if ((*local || src.IsLoopback()) && state_->packetConnMap.Load(metadata.SrcPort).second)
    return Refuse(metadata);
  return Error();
}

}  // namespace krav::component::loopback
