// Any bytes as a ticket, a ticket list, an "invite" answer or a commission
// page, with their "created_at" forms: the readers never crash, a ticket
// read keeps its messages' count, a created_at is the clock's value unless
// the input carried a date, and amounts are the panel's hundredths.
#include "fuzz_check.hpp"
#include "panel/panel_records.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_records_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  constexpr std::int64_t kNow = 1800000000;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseIsoDateTime(text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  if (auto t = ticketFromJson(v, kNow)) {
    const auto& o = v.as_object();
    const auto* list = o.if_contains("message");
    if (!t->messages.empty()) FUZZ_CHECK(list && list->is_array() && list->as_array().size() == t->messages.size());
    if (!o.contains("created_at")) FUZZ_CHECK(t->createdAt == kNow);
    (void)formatTicketDate(t->createdAt);
    (void)formatMessageTime(t->createdAt);
  }
  if (v.is_array()) {
    (void)ticketsFromJson(v.as_array(), kNow);
    if (auto logs = commissionLogsFromJson(v.as_array(), kNow)) FUZZ_CHECK(logs->size() == v.as_array().size());
  }
  if (auto c = commissionLogFromJson(v, kNow)) {
    if (!v.as_object().contains("created_at")) FUZZ_CHECK(c->createdAt == kNow);
    FUZZ_CHECK(!c->tradeNo.empty() || v.as_object().contains("trade_no"));
    (void)moneyText(c->commissionAmount);
  }
  if (v.is_object()) {
    if (auto d = inviteDataFromJson(v.as_object())) {
      for (const auto& code : d->codes) FUZZ_CHECK(!code.empty());
      (void)inviteLink("https://a.example", d->codes.empty() ? "" : d->codes.front());
    }
    (void)withdrawMethodsOf(v.as_object());
    (void)messageText(v.as_object());
  }
  if (v.is_string()) {
    const auto amount = readAmount(v.as_string());
    if (amount) FUZZ_CHECK(std::isfinite(*amount) && *amount > 0);
    if (amount) FUZZ_CHECK(!decimalText(*amount).empty());
  }
  return 0;
}

}  // namespace panel_records_fuzz
