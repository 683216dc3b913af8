// The Shadowsocks server of a `listeners` entry of type shadowsocks and of
// the legacy `ss-config` setting. The methods "none", the AEAD methods and
// the 2022 methods are served here by name (exact case); any other name
// goes to the classic ciphers (PickCipher, case-blind), where `shadow-tls`
// and `kcp-tun` do not apply. Streams may come wrapped in simple-obfs or,
// with `kcp-tun`, over kcptun on the UDP sockets alone.
//
// A client whose header does not open or whose target cannot be read is
// closed without an answer; bad datagrams are dropped.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/shadowsocks/datagram.hpp"
#include "listener/safety/first_request.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::listener::shadowsocks {

// Datagram sessions of the 2022 methods end after this long without traffic.
inline constexpr auto kUDPTimeout = std::chrono::seconds(300);

struct Options {
  // allow-private-destinations: without it, direct dials of this
  // listener's flows refuse private destinations.
  bool AllowPrivateDestinations = false;
  // allow-insecure: lets cipher "none" listen on other than loopback.
  bool AllowInsecure = false;
  // Names the listener in warnings.
  std::string Name;
};

// The methods served by name, compared exactly.
bool IsAeadMethod(std::string_view name);
bool Is2022Method(std::string_view name);


class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-SHADOWSOCKS" and empty special
  // rules. Errors: the bridge's, the method's ("cipher not supported" for a
  // name no server knows), "unsupported simple obfs mode: %s", kcptun's,
  // "shadow-tls: the ShadowTLS server is not part of this build",
  // "shadowsocks cipher none needs loopback addresses or allow-insecure",
  // the sockets'. Sockets opened before a failure are closed again.
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::ShadowsocksServer settings, Options options = {});

  // Serves one client stream until its protocol ends; closes it.
  awaitable<void> HandleConn(StreamConnPtr conn, adapter::inbound::Additions additions,
                             safety::FirstRequestBound* bound);

  Error Close();
  // The TCP sockets, then the UDP sockets.
  std::vector<AddrPtr> AddrList() const;
  // The settings record's JSON text.
  std::string Config() const;

 private:
  static Result<std::shared_ptr<Listener>> NewOnce(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                                   config::ShadowsocksServer settings, Options options);
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The legacy single-line setting: a URL whose user name is the method,
// whose password is the password and whose host and port are the address.
struct SSURL {
  std::string Address;
  std::string Cipher;
  std::string Password;
};
Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace krav::listener::shadowsocks
