// The account usage a subscription server reports in its
// "subscription-userinfo" response header.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace krav::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;

  // {"Upload":…,"Download":…,"Total":…,"Expire":…}
  boost::json::object ToJSON() const;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: parts that cannot be read are skipped (with a warning when
// their value is not a number).
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// A base-10 integer, else a real truncated toward zero. Reals beyond the
// signed 64-bit range are clamped to it; NaN is refused.
Result<int64_t> parseValue(std::string_view text);

}  // namespace krav::adapter::provider
