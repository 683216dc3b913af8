/*
 * Decides for each Qt Network request whether it connects directly or through the core's local
 * port. queryProxy reads the shared CoreProxyState, asks buildCoreProxyRule with the peer's host,
 * and turns the answer into a Qt proxy. The rule consults PanelDirectHosts, a locked set whose
 * names are lowered both when stored and when looked up, so case never matters.
 */
#include "core/http_proxy.hpp"

#include <QNetworkProxy>
#include <QUrl>

namespace tarvix::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values, which bytes outside ASCII can
  // be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

PanelDirectHosts& PanelDirectHosts::instance() {
  static PanelDirectHosts hosts;
  return hosts;
}

void PanelDirectHosts::addAddress(std::string_view address) {
  QString text = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())).trimmed();
  if (!text.contains("://")) text = "scheme://" + text;
  addHost(QUrl(text).host().toStdString());
}

void PanelDirectHosts::addHost(std::string_view host) {
  if (host.empty()) return;
  std::lock_guard lock(mu_);
  hosts_.insert(lower(host));
}

bool PanelDirectHosts::contains(std::string_view host) const {
  if (host.empty()) return false;
  std::lock_guard lock(mu_);
  return hosts_.count(lower(host)) != 0;
}

std::set<std::string> PanelDirectHosts::view() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

void PanelDirectHosts::clearForTests() {
  std::lock_guard lock(mu_);
  hosts_.clear();
}

std::string buildCoreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                               const PanelDirectHosts& panel) {
  // Only this literal address is matched here; "localhost" goes on to the checks below.
  if (host == "127.0.0.1") return "DIRECT";
  if (panel.contains(host)) return "DIRECT";
  if (started) return "PROXY localhost:" + std::to_string(mixedPort);
  return "DIRECT";
}

// The panel is held by reference and must outlive the factory.
CoreProxyFactory::CoreProxyFactory(std::shared_ptr<const CoreProxyState> state, const PanelDirectHosts& panel)
    : state_(std::move(state)), panel_(panel) {}

QList<QNetworkProxy> CoreProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  // Read at every request: clients made while stopped use the core as
  // soon as it starts, and the other way round.
  const bool started = state_->started.load();
  // Loaded once, so the rule and the proxy below use the same port.
  const std::int64_t port = state_->mixedPort.load();
  const std::string rule = buildCoreProxyRule(query.peerHostName().toStdString(), started, port, panel_);
  // Started with a port still at 0 connects directly. The upper bound keeps the cast to quint16
  // from wrapping, as 65536 would become 0.
  if (rule == "DIRECT" || port <= 0 || port > 65535) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  return {QNetworkProxy(QNetworkProxy::HttpProxy, "localhost", static_cast<quint16>(port))};
}

void CoreProxyFactory::install(std::shared_ptr<const CoreProxyState> state) {
  QNetworkProxyFactory::setApplicationProxyFactory(new CoreProxyFactory(std::move(state)));
}

void CoreProxyFactory::equip(QNetworkAccessManager& manager, std::shared_ptr<const CoreProxyState> state) {
  // The manager drops the proxy or factory it had before.
  manager.setProxyFactory(new CoreProxyFactory(std::move(state)));
}

}  // namespace tarvix::core
