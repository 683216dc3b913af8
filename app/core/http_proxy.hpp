// The app's own HTTP traffic through the core: while the proxy is started
// every request made through Qt Network leaves through the core's mixed
// port, except loopback by address and the provider panel's hosts, which
// always connect directly (the panel must stay reachable when the proxies
// do not work). Clients that set a proxy of their own keep it.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarvix::core {

// The panel's hosts found by discovery, lower case; nothing is removed
// during the run. Read from Qt's network threads too, hence the lock.
class PanelDirectHosts {
 public:
  static PanelDirectHosts& instance();
  // An API address as discovery finds it: "scheme://" added when it has
  // none, the host taken in lower case; empty hosts are skipped.
  void addAddress(std::string_view address);
  void addHost(std::string_view host);
  bool contains(std::string_view host) const;
  // A copy: later additions do not show in it.
  std::set<std::string> view() const;
  void clearForTests();

 private:
  mutable std::mutex mu_;
  std::set<std::string> hosts_;
};

// "DIRECT" or "PROXY localhost:<port>".
std::string buildCoreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                               const PanelDirectHosts& panel);

// What the rule reads at every request: written on the interface thread
// as the proxy starts and stops, read by whichever thread Qt asks on.
struct CoreProxyState {
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> mixedPort{0};
};

class CoreProxyFactory final : public QNetworkProxyFactory {
 public:
  explicit CoreProxyFactory(std::shared_ptr<const CoreProxyState> state,
                            const PanelDirectHosts& panel = PanelDirectHosts::instance());
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

  // Makes a factory over the state the one of every Qt Network request of
  // the process (Qt owns it afterwards). Qt's process-wide path never
  // proxies loopback names ("localhost"), so the app's own clients are also
  // equipped one by one.
  static void install(std::shared_ptr<const CoreProxyState> state);
  // The manager asks the factory itself for every request (it owns it).
  static void equip(QNetworkAccessManager& manager, std::shared_ptr<const CoreProxyState> state);

 private:
  std::shared_ptr<const CoreProxyState> state_;
  const PanelDirectHosts& panel_;
};

}  // namespace tarvix::core
