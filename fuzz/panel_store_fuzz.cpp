// Any bytes as a plan description, or as a JSON answer of the store: the
// readers never crash, lines are trimmed, single and never empty, amounts
// stay finite and within their bounds, and an answer that does not open
// never counts as a success.
#include "fuzz_check.hpp"
#include "panel/store_text.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_store_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : planContentLines(text)) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.front() != ' ' && line.back() != ' ');
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    (void)planCardLine(line);
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  static const PanelKey key = *parseHexKey32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  if (v.is_object()) {
    const boost::json::object& o = v.as_object();
    OrderAnswer a = normalizeOrderResponse(o, key);
    if (a.parseFailed) FUZZ_CHECK(a.status == 0);
    (void)normalizeOrderResponse(o, std::nullopt);
    for (bool layout : {false, true})
      for (const PeriodOption& p : periodOptions(o, layout)) FUZZ_CHECK(std::isfinite(p.price) && std::fabs(p.price) <= kAmountLimit);
    if (auto d = couponDiscount(v, 30)) FUZZ_CHECK(std::isfinite(*d));
    if (auto s = orderSummaryFrom(o, 100)) FUZZ_CHECK(std::isfinite(s->amount));
    auto amounts = orderAmounts(o, PaymentMethod{"1", "x", 100, 2});
    if (amounts) FUZZ_CHECK(std::isfinite(amounts->payable));
  }
  for (const PaymentMethod& m : paymentMethodsFrom(v)) {
    FUZZ_CHECK(std::fabs(m.percentFee) <= kPercentLimit && std::fabs(m.fixedFee) <= kAmountLimit);
    if (auto t = feeText(m, "¥")) FUZZ_CHECK(!t->empty());
  }
  if (auto orders = ordersFrom(v, 1); orders && *orders)
    for (const OrderSummary& s : **orders) FUZZ_CHECK(std::isfinite(s.amount));
  return 0;
}

}  // namespace panel_store_fuzz
