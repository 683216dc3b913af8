// Any bytes as a panel answer for the home pages: the notice ("alert"),
// the announcements with their "created_at" forms and the cached plan;
// the same bytes as a traffic text and a date-time. The readers never
// crash, the plan card's share stays within 0..1, a notice shown has a
// title or a text and only a web picture, a date line is empty or a date.
#include "fuzz_check.hpp"
#include "panel/home_rules.hpp"
#include "panel/user_info.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_home_fuzz {

namespace {

bool dateShaped(const std::string& d) {
  if (d.empty()) return true;
  auto dash = d.find('-', 1);
  if (dash == std::string::npos || d.size() != dash + 6) return false;
  return d[dash + 3] == '-';
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseTrafficText(text);
  (void)parseTrafficText(std::string_view());
  if (auto at = readPanelDateTime(text)) (void)localDateText(*at);
  (void)isWebLink(text);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return 0;
  const boost::json::object& o = v.as_object();

  if (auto alert = readPanelAlert(o)) {
    FUZZ_CHECK(!alert->title.empty() || !alert->content.empty());
    FUZZ_CHECK(alert->image.empty() || isWebLink(alert->image));
  }
  if (auto list = readAnnouncements(o); list && *list) {
    for (const auto& a : **list) FUZZ_CHECK(dateShaped(a.date));
  }
  FUZZ_CHECK(dateShaped(announcementDate(o)));
  (void)readHomepageLink(o);

  if (auto plan = userPlanFromJson(o)) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'748'736'000));
    PlanCard card = planCardOf(*plan, now);
    FUZZ_CHECK(card.remaining >= 0 && card.remaining <= 1);
    FUZZ_CHECK(card.active == (card.hasPlan && !card.expired));
    FUZZ_CHECK(!card.usedText.empty() && !card.totalText.empty());
    (void)planStatusStandIn(*plan, now);
  }
  return 0;
}

}  // namespace panel_home_fuzz
