/*
 * Gives the feature pages their shared services and small helpers around them, with a system
 * fallback for sending, time and clipboard. A page typically takes the token from
 * cachedAccountToken(), builds the call with pageCall() and passes it to sendPageCall().
 */
#include "panel/panel_pages.hpp"

#include "panel/session.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <chrono>

namespace tarvix::panel {

namespace {
PanelPageServices& stored() {
  static PanelPageServices s;
  return s;
}
}  // namespace

void setPanelPageServices(PanelPageServices services) { stored() = std::move(services); }
const PanelPageServices& panelPageServices() { return stored(); }

// Missing stores, a failed read, no cached user and a user without a token all give the same empty
// text.
std::string cachedAccountToken(const PanelPageServices& s) {
  if (!s.prefs || !s.secrets) return {};
  auto user = readCachedUserInfo(*s.prefs, *s.secrets);
  if (!user || !*user || !(*user)->token) return {};
  return *(*user)->token;
}

// Overwrites "token" and "safeVersion" if the caller's params already hold them.
PanelCall pageCall(std::string action, const std::string& token, boost::json::object params) {
  params["token"] = token;
  params["safeVersion"] = std::string(kSafeVersion);
  return PanelCall{.action = std::move(action), .params = std::move(params), .everyStatus = true};
}

// s is held by reference across the suspension, so it must outlive the call.
QCoro::Task<krav::Result<boost::json::object>> sendPageCall(const PanelPageServices& s, PanelCall call) {
  if (s.call) co_return co_await s.call(std::move(call));
  co_return co_await callPanel(std::move(call));
}

std::int64_t pageNow(const PanelPageServices& s) {
  if (s.now) return s.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void copyToClipboard(const PanelPageServices& s, const QString& text) {
  if (s.copyText) return s.copyText(text);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->clipboard()->setText(text);
}

}  // namespace tarvix::panel
