// Test support: the core in global mode behind a mixed port, for tests that
// drive a proxy adapter with curl as a user's program would. GLOBAL is the
// adapter under test; the tunnel, rules and listener are the real ones.
#pragma once

#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "listener/mixed/mixed.hpp"
#include "testing/http_server.hpp"
#include "tunnel/tunnel.hpp"

#include <string>

namespace krav::testsupport {

class MixedCore {
 public:
  explicit MixedCore(ProxyPtr global) {
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["GLOBAL"] = std::move(global);
    tunnel::UpdateProxies(table, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::SetMode(TunnelMode::Global);
    tunnel::OnRunning();
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    auto l = listener::mixed::New("127.0.0.1:0", tunnel::Tunnel(), {});
    if (l.ok()) listener_ = *l;
  }
  ~MixedCore() {
    if (listener_) (void)listener_->Close();
    tunnel::UpdateProxies({}, {});
  }
  MixedCore(const MixedCore&) = delete;
  MixedCore& operator=(const MixedCore&) = delete;

  bool ok() const { return listener_ != nullptr; }
  std::string Address() const { return listener_->Address(); }

  // curl through the mixed port (SOCKS5 with the name resolved by the
  // proxy); client ports stay below 32768 so the tunnel does not take them
  // for its own.
  CommandResult Curl(const std::string& url, const std::string& extra = "") const {
    return RunCommand("/usr/bin/curl -sS --max-time 20 --local-port 20000-32000 --socks5-hostname " +
                          listener_->Address() + " " + extra + " " + url,
                      30);
  }

 private:
  listener::mixed::ListenerPtr listener_;
};

}  // namespace krav::testsupport
