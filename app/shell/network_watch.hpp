// Network change and local IP: the kernel's rtnetlink events tell that the
// links or addresses changed; the kinds active then (tun, tap, ppp and wg
// links are "vpn") decide whether a public-IP check is asked for, and the
// local IP is read again from QNetworkInterface after the network settles.
#pragma once

#include "widgets/life_cycle.hpp"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {
class Container;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::shell {

enum class Connectivity { wifi, ethernet, mobile, vpn, other, none };
std::string connectivityText(const std::vector<Connectivity>& kinds);  // "[ethernet, vpn]"

struct NetInterface {
  std::string name;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool up = true;
};

// The kind a link's name tells.
Connectivity connectivityOf(const std::string& name);
// Kinds of the links that are up, without repeats; {none} when there is none.
std::vector<Connectivity> connectivityOf(const std::vector<NetInterface>& interfaces);
// The address to show: preferred names first ("wlan", "wi-fi" anywhere,
// "en0", "eth0"), then interfaces with IPv4, listing order otherwise;
// IPv4 before IPv6. "" when no interface has an address.
std::string chooseLocalIp(const std::vector<NetInterface>& interfaces);

// The machine's interfaces as the default listing has them: loopback and
// link-local addresses left out.
std::vector<NetInterface> listInterfaces();

// Link and address events of the kernel, batched per turn of the loop.
class NetlinkWatcher : public QObject {
  Q_OBJECT
 public:
  explicit NetlinkWatcher(QObject* parent = nullptr);
  ~NetlinkWatcher() override;
  bool listening() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 signals:
  void changed();

 private:
  void drain();
  int fd_ = -1;
  std::string error_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// What the app does on a change (the root's handler).
class ConnectivityHandler {
 public:
  static constexpr std::chrono::milliseconds kSettle{300};
  using Lister = std::function<std::vector<NetInterface>()>;
  ConnectivityHandler(state::Container& container, state::Scheduler& scheduler, Lister lister = listInterfaces);
  ~ConnectivityHandler();

  // Called when the start-up step "attach" has succeeded: the events are
  // handled from then on, and the local IP is looked up once (change events
  // come only with a change, and without this the local-IP card would stay
  // loading on a machine whose network does not change).
  void setStartupComplete();
  void onConnectivityChanged(const std::vector<Connectivity>& kinds);
  void updateLocalIp();

 private:
  state::Container& container_;
  state::Scheduler& scheduler_;
  Lister lister_;
  bool startupComplete_ = false;
  bool lastVpn_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Subscribes the handler to the watcher; each event reads the kinds anew.
class ConnectivityListener {
 public:
  ConnectivityListener(ConnectivityHandler& handler, ConnectivityHandler::Lister lister = listInterfaces);
  ~ConnectivityListener();
  NetlinkWatcher& watcher() { return watcher_; }

 private:
  NetlinkWatcher watcher_;
  QMetaObject::Connection changes_;
  widgets::ViewLifeCycle life_{"ConnectivityListener"};
};

}  // namespace tarvix::shell
