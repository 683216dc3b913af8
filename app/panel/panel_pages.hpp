// What the panel's feature pages (tickets, referral) reach: the stores the
// cached account lives in, the action sender and the clipboard. The app
// sets them once at start-up (installSignIn); tests set their own.
#pragma once

#include "common/result.hpp"
#include "panel/api_helper.hpp"

#include <QtCore/QString>
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvix::state {
class PreferencesStore;
class SecretStore;
}  // namespace tarvix::state

namespace tarvix::panel {

struct PanelPageServices {
  state::PreferencesStore* prefs = nullptr;
  state::SecretStore* secrets = nullptr;
  // One action; none: callPanel through the app's default client.
  std::function<QCoro::Task<krav::Result<boost::json::object>>(PanelCall)> call;
  // None: the system clipboard.
  std::function<void(const QString&)> copyText;
  // Seconds since the epoch; none: the system clock.
  std::function<std::int64_t()> now;
};

void setPanelPageServices(PanelPageServices services);
const PanelPageServices& panelPageServices();

// The account token of the cached user info, or "".
std::string cachedAccountToken(const PanelPageServices& s);
// An action with the token and "safeVersion", every HTTP status an answer.
PanelCall pageCall(std::string action, const std::string& token, boost::json::object params = {});
QCoro::Task<krav::Result<boost::json::object>> sendPageCall(const PanelPageServices& s, PanelCall call);
std::int64_t pageNow(const PanelPageServices& s);
void copyToClipboard(const PanelPageServices& s, const QString& text);

// Alive while its page is: work that resumes after the page has gone
// checks it and stops.
using PageLife = std::weak_ptr<int>;

}  // namespace tarvix::panel
