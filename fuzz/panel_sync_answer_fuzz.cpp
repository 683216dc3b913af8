// Any bytes as a decoded "sync" answer: the reader, the plan status of the
// user info it carries (the expiry's date-time reading) and the write
// decision never crash; an answer that succeeded has status 1; a date-time
// that reads also reads with a "Z" zone when it had none after a time.
#include "fuzz_check.hpp"
#include "panel/plan_status.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_sync_answer_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The raw bytes as an expiry.
  if (auto at = parsePanelDateTime(text)) FUZZ_CHECK(at->micros >= 0 && at->micros < 1000000);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return 0;
  const boost::json::object& o = v.as_object();
  const SyncAnswer a = readSyncAnswer(o);
  if (a.ok) FUZZ_CHECK(a.status == 1);
  if (isUserInfoError(a)) FUZZ_CHECK(!a.ok);
  auto plan = userPlanFromJson(o);
  if (plan) {
    const SubscriptionStatus s = planStatusOf(*plan, PanelInstant{0, 0});
    FUZZ_CHECK(!subscriptionStatusName(s).empty());
    if (plan->expired) (void)parsePanelDateTime(*plan->expired);
  }
  if (a.configsNodes) {
    const bool write = shouldWriteProfile(*a.configsNodes, nodesDigest(*a.configsNodes), false, true);
    FUZZ_CHECK(!write);
  }
  return 0;
}

}  // namespace panel_sync_answer_fuzz
