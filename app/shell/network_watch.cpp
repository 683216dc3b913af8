/*
 * Turns the kernel's link and address events into a fresh local IP and, where due, a request for a
 * public-IP check. NetlinkWatcher empties its socket and emits one signal; ConnectivityListener
 * answers it by listing the interfaces and handing their kinds to ConnectivityHandler, which just
 * logs them until setStartupComplete is called. The contents of the events are not parsed: they
 * say that something changed, and the listing says what.
 */
#include "shell/network_watch.hpp"

#include "foundation/logging.hpp"
#include "state/families.hpp"
#include "state/runtime.hpp"

#include <QtNetwork/QNetworkInterface>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvix::shell {

namespace {

// The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
// which it does not accept.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

const char* kindName(Connectivity k) {
  switch (k) {
    case Connectivity::wifi: return "wifi";
    case Connectivity::ethernet: return "ethernet";
    case Connectivity::mobile: return "mobile";
    case Connectivity::vpn: return "vpn";
    case Connectivity::other: return "other";
    case Connectivity::none: return "none";
  }
  return "other";
}

bool preferred(const std::string& name) {
  auto n = lower(name);
  return n.find("wlan") != std::string::npos || n.find("wi-fi") != std::string::npos || n == "en0" || n == "eth0";
}

}  // namespace

std::string connectivityText(const std::vector<Connectivity>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) out += std::string(i ? ", " : "") + kindName(kinds[i]);
  return out + "]";
}

Connectivity connectivityOf(const std::string& name) {
  // Prefixes decide, apart from "wi-fi", which counts anywhere in the name: "wg0" is vpn, "wlan0"
  // wifi, "wwan0" mobile, "enp3s0" ethernet and "docker0" other.
  auto n = lower(name);
  if (startsWith(n, "tun") || startsWith(n, "tap") || startsWith(n, "ppp") || startsWith(n, "wg")) return Connectivity::vpn;
  if (startsWith(n, "wl") || n.find("wi-fi") != std::string::npos) return Connectivity::wifi;
  if (startsWith(n, "ww")) return Connectivity::mobile;
  if (startsWith(n, "en") || startsWith(n, "eth")) return Connectivity::ethernet;
  return Connectivity::other;
}

std::vector<Connectivity> connectivityOf(const std::vector<NetInterface>& interfaces) {
  std::vector<Connectivity> out;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    auto k = connectivityOf(i.name);
    // Keeps the order of first sight: eth0, tun0 and eth1, all up, give ethernet, vpn.
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  if (out.empty()) out.push_back(Connectivity::none);
  return out;
}

std::string chooseLocalIp(const std::vector<NetInterface>& interfaces) {
  std::vector<const NetInterface*> order;
  for (const auto& i : interfaces) order.push_back(&i);
  // Listed as docker0 with IPv4, eth0 without an address and wlan0 with IPv4, the order becomes
  // wlan0, eth0, docker0. The sort is stable, so equals keep their listing order.
  std::stable_sort(order.begin(), order.end(), [](const NetInterface* a, const NetInterface* b) {
    bool pa = preferred(a->name), pb = preferred(b->name);
    if (pa != pb) return pa;
    return !a->ipv4.empty() && b->ipv4.empty();
  });
  for (const auto* i : order) {
    // The interface's rank comes before the address family: a preferred interface with just an
    // IPv6 address wins over another one's IPv4.
    if (!i->ipv4.empty()) return i->ipv4.front();
    if (!i->ipv6.empty()) return i->ipv6.front();
  }
  return "";
}

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> out;
  for (const auto& qi : QNetworkInterface::allInterfaces()) {
    if (qi.flags() & QNetworkInterface::IsLoopBack) continue;
    NetInterface ni;
    ni.name = qi.name().toStdString();
    ni.up = (qi.flags() & QNetworkInterface::IsUp) != 0;
    for (const auto& entry : qi.addressEntries()) {
      QHostAddress a = entry.ip();
      if (a.isLoopback() || a.isLinkLocal()) continue;
      if (a.protocol() == QAbstractSocket::IPv4Protocol) ni.ipv4.push_back(a.toString().toStdString());
      else if (a.protocol() == QAbstractSocket::IPv6Protocol) ni.ipv6.push_back(a.toString().toStdString());
    }
    // A link that is up stays in the list even without an address, because its kind still counts
    // for connectivityOf.
    if (!ni.ipv4.empty() || !ni.ipv6.empty() || ni.up) out.push_back(std::move(ni));
  }
  return out;
}

NetlinkWatcher::NetlinkWatcher(QObject* parent) : QObject(parent) {
  // Non-blocking is what lets the loop in drain() end: once the queue is empty, recv fails instead
  // of waiting.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    error_ = std::string("netlink socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close, which may overwrite errno.
    error_ = std::string("netlink bind: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
}

NetlinkWatcher::~NetlinkWatcher() {
  // The notifier goes first, so that it does not watch a descriptor that is already closed.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void NetlinkWatcher::drain() {
  // Whatever arrived is one change: the listing is read afresh anyway.
  char buf[16384];
  bool any = false;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    // ENOBUFS: events were lost, which is still a change.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    break;
  }
  // Five messages waiting in the socket thus give one signal and one new listing.
  if (any) emit changed();
}

ConnectivityHandler::ConnectivityHandler(state::Container& container, state::Scheduler& scheduler, Lister lister)
    : container_(container), scheduler_(scheduler), lister_(std::move(lister)) {}

ConnectivityHandler::~ConnectivityHandler() { *alive_ = false; }

void ConnectivityHandler::setStartupComplete() {
  startupComplete_ = true;
  updateLocalIp();
}

void ConnectivityHandler::onConnectivityChanged(const std::vector<Connectivity>& kinds) {
  foundation::appLog("connectivityChanged " + connectivityText(kinds));
  if (!startupComplete_) return;
  updateLocalIp();
  // Kinds of [ethernet], then [ethernet, vpn], then [wifi, vpn] ask for a check, none, and a
  // check: what counts is whether the VPN's presence differs from the last handled event.
  const bool vpn = std::find(kinds.begin(), kinds.end(), Connectivity::vpn) != kinds.end();
  // A VPN coming or going (our own TUN among them) asks no check here:
  // starting and stopping the proxy ask for their own.
  if (vpn == lastVpn_) container_.notifier(state::checkIpNumProvider).incrementState();
  lastVpn_ = vpn;
}

void ConnectivityHandler::updateLocalIp() {
  // No value means the lookup is pending, unlike the "" that chooseLocalIp returns when no
  // interface has an address.
  container_.notifier(state::localIpProvider).setState(std::nullopt);
  std::weak_ptr<bool> alive = alive_;
  // The interfaces are listed when the timer fires, not now, so the addresses have kSettle (300
  // ms) to arrive.
  scheduler_.startTimer(kSettle, [this, alive] {
    if (alive.expired()) return;
    container_.notifier(state::localIpProvider).setState(chooseLocalIp(lister_()));
  });
}

ConnectivityListener::ConnectivityListener(ConnectivityHandler& handler, ConnectivityHandler::Lister lister) {
  // The handler is held by reference and must outlive this listener.
  changes_ = QObject::connect(&watcher_, &NetlinkWatcher::changed, &watcher_,
                              [&handler, lister] { handler.onConnectivityChanged(connectivityOf(lister())); });
  life_.addListener("connectivity", [this] { QObject::disconnect(changes_); });
}

// The callback registered above reads changes_, so it has to run while that member still exists.
ConnectivityListener::~ConnectivityListener() { life_.release(); }

}  // namespace tarvix::shell
