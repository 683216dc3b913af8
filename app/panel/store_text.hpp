// The store's readers and texts (Qt-free, so the fuzz tree takes them as
// they are): answers of the order calls, plan descriptions, billing
// periods, payment methods and their fees, coupon discounts, the order
// sheet's amounts and the order history's rows.
//
// Panel numbers are read strictly: a JSON number, or a text that is a
// decimal number and nothing else; amounts beyond kAmountLimit do not
// count as numbers, so nothing absurd reaches the screen.
#pragma once

#include "common/result.hpp"
#include "panel/envelope.hpp"
#include "panel/user_info.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

// Hundredths of a currency unit: ten billion units either way.
inline constexpr double kAmountLimit = 1e12;
// A percentage fee outside ±100 % is not one.
inline constexpr double kPercentLimit = 100;

// A number as the panel writes it, within ±kAmountLimit; none otherwise.
std::optional<double> panelNumber(const boost::json::value& v);
// The member as a number: none when absent or null; `invalid` set when it
// is present but not a number.
std::optional<double> memberNumber(const boost::json::object& o, std::string_view key, bool* invalid = nullptr);
// A member's text form: a text as it is, a number or boolean written out,
// none for null, absent, a list or a map.
std::optional<std::string> memberText(const boost::json::object& o, std::string_view key);

// An order call's answer made uniform (couponCheck, saveOrder, orderDetail,
// checkout).
struct OrderAnswer {
  std::int64_t status = 0;
  std::string msg;
  boost::json::value data;
  // The answer could not be opened ("Response parse failed").
  bool parseFailed = false;
};
// The panel's envelope (a status that is not a text, or a text holding an
// integer, and no "message") is opened with the key; anything else is a
// plain answer: status 1 for "success", true or 1.
OrderAnswer normalizeOrderResponse(const boost::json::object& answer, const std::optional<PanelKey>& key);
// The status as the panel's envelope carries it: an integer, or a text
// holding one; 0 otherwise.
std::int64_t envelopeStatus(const boost::json::object& answer);

// A plan's HTML description as plain lines: list items when there are any,
// else the text split at line breaks and closing blocks. Markup is dropped
// by a small parser, never rendered; entities are decoded after that, one
// after the other, so "&amp;lt;" ends as "<".
std::vector<std::string> planContentLines(std::string_view html);
// A line as the card lists it: one leading "-" or "•" and the blanks after
// it removed.
std::string planCardLine(std::string_view line);

// One billing period of a plan; `labelKey` is the message key.
struct PeriodOption {
  std::string key;
  std::string labelKey;
  double price = 0;  // currency units
};
// The period keys ("monthly" ...) carry units; the price keys
// ("month_price" ...) hundredths.
bool usesPeriodKeyLayout(const std::optional<PanelAppConfig>& config, const boost::json::object& plan);
std::vector<PeriodOption> periodOptions(const boost::json::object& plan, bool periodKeyLayout);
// A period text of either key set to its label key; empty for any other.
std::string_view periodLabelKey(std::string_view period);
// The two traffic-reset keys.
bool isResetPeriod(std::string_view key);

struct PaymentMethod {
  std::string id;
  std::string name;  // empty: "Unknown Payment"
  double fixedFee = 0;  // hundredths, like every amount
  double percentFee = 0;
};
// Each element that is a map; a fee that does not read is 0.
std::vector<PaymentMethod> paymentMethodsFrom(const boost::json::value& data);
// "手续费: " and the fees; none when neither is above 0 ("No fee").
std::optional<std::string> feeText(const PaymentMethod& m, std::string_view currencySymbol);
// A real in its shortest form, always with a fraction ("2.0", "1.5").
std::string shortestReal(double v);
// Two decimals.
std::string money(double v);

// The discount a valid coupon's data gives on a period priced `price`
// (units): type 1 takes value in hundredths, type 2 value per cent; none
// for another type or without a price.
std::optional<double> couponDiscount(const boost::json::value& data, std::optional<double> price);

// The order sheet's figures, in currency units.
struct OrderAmounts {
  double total = 0, discount = 0, deduction = 0, fee = 0, payable = 0, original = 0;
  bool deducted = false;  // surplus or balance above 0
  bool free() const { return payable <= 0; }
};
// Fails when one of the four amounts is present but not a number.
krav::Result<OrderAmounts> orderAmounts(const boost::json::object& detail, const PaymentMethod& method);

enum class OrderStatus { pending, processing, cancelled, completed, discounted, unknown };
// 0-4 as integers; anything else (a text too) is unknown.
OrderStatus orderStatusOf(const boost::json::value* status);

struct OrderSummary {
  std::string tradeNo = "-", planName = "-", period = "-";
  double amount = 0;  // units
  OrderStatus status = OrderStatus::unknown;
  std::optional<std::int64_t> createdSeconds;
  std::string createdText;  // when created_at is not an integer
};
// 1 for an sspanel panel (amounts in units), else 100.
double orderAmountDivisor(const std::optional<PanelAppConfig>& config);
// Fails when total_amount is present but not a number.
krav::Result<OrderSummary> orderSummaryFrom(const boost::json::object& order, double divisor);
// Every element must be a map; none when data is not a list.
std::optional<krav::Result<std::vector<OrderSummary>>> ordersFrom(const boost::json::value& data, double divisor);

inline constexpr int kOrdersPerPage = 10;
// ceil(n / 10), kept within 1..9999.
int orderPageCount(std::size_t matching);

}  // namespace tarvix::panel
