#include "component/loopback/loopback.hpp"

#include "common/path.hpp"
#include "common/xsync/map.hpp"
#include "component/iface/iface.hpp"
#include "net/conn/callback_conn.hpp"

namespace krav::component::loopback {

namespace {

struct Unit {};

bool DetectorDisabled() {
  static const bool disabled = EnvSwitch("DISABLE_LOOPBACK_DETECTOR");
  return disabled;
}

// The local address of a connection as an (unmapped IP, port) key, if it
// has a usable one.
std::optional<AddrPort> LocalKey(const AddrPtr& local) {
  Metadata scratch;
  if (scratch.SetRemoteAddr(local)) return std::nullopt;
  IpAddr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return AddrPort{ip, scratch.DstPort};
}

Error Refuse(const Metadata& metadata) {
  return wrapf(ErrReject(), "{} to: {}", ErrReject(), metadata.RemoteAddress());
}

}  // namespace

struct Detector::State {
  xsync::Map<AddrPort, Unit> connMap;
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
  auto key = LocalKey(conn->LocalAddr());
  if (!key) return conn;
  state_->connMap.Store(*key, Unit{});
  // The wrapper keeps the sets alive: the connection may outlive its adapter.
  return net::NewCloseCallbackConn(std::move(conn), [state = state_, key = *key] {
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
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Error();
  if (state_->connMap.Load(AddrPort{src, metadata.SrcPort}).second) return Refuse(metadata);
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
