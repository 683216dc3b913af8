// The app update check: the panel's "update" action with the app's
// version, and what the calling page shows for its answer. Loud (the About
// page) reports an up-to-date app and failures; silent (the "More" page)
// only an offered update. A page gone by the answer shows nothing.
#pragma once

#include "common/result.hpp"
#include "panel/api_helper.hpp"

#include <QtCore/QString>
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace tarvix::panel {

// What the panel expects of this build, whatever it runs on.
inline constexpr std::string_view kUpdateSystem = "windows";

struct UpdateOffer {
  std::string message;
  std::string link;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Status 1: the offer ("msg" and "link" as texts, missing ones empty).
std::optional<UpdateOffer> updateOfferOf(const boost::json::object& decoded);
PanelCall updateCall(const std::string& version);

// One panel action to its decoded answer; a payload that does not open is
// a failure (the envelope decoder would read it as status 0, "no update").
using PanelCaller = std::function<QCoro::Task<krav::Result<boost::json::object>>(PanelCall)>;
// Through the app's default client and the process-wide key.
PanelCaller defaultPanelCaller();
krav::Result<boost::json::object> decodeStrictly(const boost::json::object& raw, const ApiHelper& api);

enum class UpdateOutcome { offered, latest, failed, gone };

// Where the answer goes; `shown` is asked once the answer is in.
struct UpdateReport {
  std::function<bool()> shown;
  std::function<void(const UpdateOffer&)> offer;
  std::function<void(const QString&)> success;
  std::function<void(const QString&)> error;
};

QCoro::Task<UpdateOutcome> checkAppUpdate(PanelCaller call, std::string version, bool silent, UpdateReport report);

// The running app's version, read once per run.
std::string appVersion();

}  // namespace tarvix::panel
