/*
 * Asks the panel whether a newer app version is offered and reports the outcome through optional
 * callbacks. checkAppUpdate() builds the call and awaits the given caller; the default caller
 * finds the host first and decodes raw answers strictly. A call that fails is thus kept apart from
 * an answer without an offer.
 */
#include "panel/update_check.hpp"

#include "l10n/l10n_delegate.hpp"
#include "panel/discovery.hpp"
#include "panel/user_info.hpp"

#include <QtCore/QCoreApplication>
#include <boost/json.hpp>

namespace tarvix::panel {

namespace json = boost::json;

namespace {
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Absent and null both give an empty text, while other types are written as JSON, so a number 5
  // becomes "5".
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}
}  // namespace

std::optional<UpdateOffer> updateOfferOf(const json::object& decoded) {
  if (!answerSucceeded(decoded)) return std::nullopt;
  return UpdateOffer{textOf(decoded, "msg"), textOf(decoded, "link")};
}

PanelCall updateCall(const std::string& version) {
  return PanelCall{.action = "update",
                   .params = json::object{{"system", kUpdateSystem}, {"version", version}, {"safeVersion", kSafeVersion}},
                   .everyStatus = true,
                   .raw = true};
}

krav::Result<json::object> decodeStrictly(const json::object& raw, const ApiHelper& api) {
  if (!api.key()) return krav::Error::New("E4303");
  const json::value* d = raw.if_contains("data");
  // A non-empty data text other than "null" must decrypt with the key, otherwise the answer
  // becomes an error instead of passing for one without an offer.
  if (d && d->is_string() && !d->as_string().empty() && d->as_string() != "null" &&
      !decryptPayload(d->as_string(), *api.key()))
    return krav::Error::New("panel answer does not open");
  return api.decodeEnvelope(raw);
}

PanelCaller defaultPanelCaller() {
  return [](PanelCall call) -> QCoro::Task<krav::Result<json::object>> {
    // Read before call is moved away below.
    const bool strict = call.raw;
    // A page made at start-up asks before discovery has found the host.
    if (!ApiHelper::instance().baseUrl()) co_await PanelDiscovery::instance().ensureBaseUrl();
    auto answer = co_await callPanel(std::move(call));
    if (!answer || !strict) co_return answer;
    co_return decodeStrictly(*answer, ApiHelper::instance());
  };
}

QCoro::Task<UpdateOutcome> checkAppUpdate(PanelCaller call, std::string version, bool silent, UpdateReport report) {
  // A report without a shown callback counts as still on show.
  auto shown = [&] { return !report.shown || report.shown(); };
  krav::Result<json::object> answer = krav::Error::New("no panel client");
  if (call) {
    PanelCall ask = updateCall(version);
    answer = co_await call(std::move(ask));
  }
  // Checked before any callback is used, since the page may have gone during the await.
  if (!shown()) co_return UpdateOutcome::gone;
  if (!answer) {
    if (!silent && report.error) report.error(l10n::appL10n().networkException());
    co_return UpdateOutcome::failed;
  }
  if (auto offer = updateOfferOf(*answer)) {
    // An offer is reported even when silent; silent holds back only the error and up-to-date
    // messages.
    if (report.offer) report.offer(*offer);
    co_return UpdateOutcome::offered;
  }
  if (!silent && report.success) report.success(l10n::appL10n().checkUpdateError());
  co_return UpdateOutcome::latest;
}

std::string appVersion() {
  // Fixed at the first call, so the application version must be set before then.
  static const std::string version = QCoreApplication::applicationVersion().toStdString();
  return version;
}

}  // namespace tarvix::panel
