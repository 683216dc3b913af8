/*
 * Turns the panel's JSON objects into records of optional members and picks status, token and
 * message out of its answers. The record builders go key by key through small readers that share
 * one rule: a missing or null key leaves the member empty and passes, a wrong type is an error.
 * The first error ends the build, so a caller gets a whole record or none. The functions on
 * answers report no errors; what they cannot use comes back as nullopt or false.
 */
#include "panel/user_info.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tarvix::panel {

namespace json = boost::json;

namespace {

krav::Status readText(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return krav::Error::New("\"" + std::string(key) + "\" is not a text");
  out = std::string(it->value().as_string());
  return {};
}

// With `strict` a text such as "30" is an error. Without it the text is tried as a decimal number,
// and one that does not fit leaves `out` as it was and still passes.
krav::Status readInt(const json::object& o, std::string_view key, std::optional<std::int64_t>& out, bool strict) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const json::value& v = it->value();
  if (v.is_int64()) { out = v.as_int64(); return {}; }
  if (v.is_uint64()) { out = static_cast<std::int64_t>(v.as_uint64()); return {}; }
  if (strict) return krav::Error::New("\"" + std::string(key) + "\" is not an integer");
  // Anything whose text form is an integer.
  std::string text = v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would reject
  // a good number.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // The whole text has to be used up: "42" is taken, "42 days" stops at the space and is not.
  // Empty text needs its own test, as `end` matches there too and 0 would be stored.
  if (!text.empty() && end == text.c_str() + text.size() && errno == 0) out = n;
  return {};
}

// A number where a number belongs: a text or any other type fails the
// read (the panel's figures are shown, so a guess is worse than none).
krav::Status readNumber(const json::object& o, std::string_view key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const json::value& v = it->value();
  if (!v.is_number()) return krav::Error::New("\"" + std::string(key) + "\" is not a number");
  out = v.to_number<double>();
  return {};
}

}  // namespace

krav::Result<UserPlan> userPlanFromJson(const json::object& o) {
  UserPlan p;
  // The first pair fixes the type, so every entry here must point to an optional text.
  for (auto [key, member] : {std::pair{"uuid", &p.uuid}, {"email", &p.email}, {"appname", &p.appname},
                             {"planName", &p.planName}, {"code", &p.code}, {"token", &p.token},
                             {"expired", &p.expired}, {"useTf", &p.useTf}, {"transfer_enable", &p.transferEnable},
                             {"residue", &p.residue}, {"configsNodes", &p.configsNodes}, {"vorta", &p.vorta}}) {
    if (auto st = readText(o, key, *member); !st) return st.error();
  }
  if (auto st = readInt(o, "days", p.days, true); !st) return st.error();
  if (auto st = readNumber(o, "tfPercentage", p.tfPercentage); !st) return st.error();
  return p;
}

krav::Result<PanelAppConfig> appConfigFromJson(const json::object& o) {
  PanelAppConfig c;
  if (auto st = readInt(o, "isEmailVerify", c.isEmailVerify, true); !st) return st.error();
  if (auto st = readInt(o, "isInviteForce", c.isInviteForce, true); !st) return st.error();
  for (auto [key, member] : {std::pair{"appName", &c.appName}, {"appDescription", &c.appDescription},
                             {"appUrl", &c.appUrl}, {"tggroup", &c.tggroup}, {"website", &c.website},
                             {"inviteUrl", &c.inviteUrl}, {"chatLink", &c.chatLink}, {"chatScript", &c.chatScript},
                             {"currency_symbol", &c.currencySymbol}, {"panelType", &c.panelType}}) {
    if (auto st = readText(o, key, *member); !st) return st.error();
  }
  return c;
}

// A top-level "token" that is a text decides alone, even when empty: {"token":"","data":"abc"}
// gives none, while {"token":null,"data":"abc"} goes on to "data" and gives abc.
std::optional<std::string> loginAnswerToken(const json::object& answer) {
  if (auto it = answer.find("token"); it != answer.end() && it->value().is_string()) {
    if (!it->value().as_string().empty()) return std::string(it->value().as_string());
    return std::nullopt;
  }
  auto data = answer.find("data");
  if (data == answer.end()) return std::nullopt;
  if (data->value().is_string()) {
    if (data->value().as_string().empty()) return std::nullopt;
    return std::string(data->value().as_string());
  }
  if (!data->value().is_object()) return std::nullopt;
  const json::object& d = data->value().as_object();
  for (std::string_view key : {"token", "auth_data"}) {
    auto it = d.find(key);
    // Missing or null moves on to the next key; an empty text or another type ends the search
    // instead.
    if (it == d.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return std::nullopt;
    if (it->value().as_string().empty()) return std::nullopt;
    return std::string(it->value().as_string());
  }
  return std::nullopt;
}

// The JSON value true and a text such as "01" do not count, nor does an answer without "status".
bool answerSucceeded(const json::object& answer) {
  auto it = answer.find("status");
  if (it == answer.end()) return false;
  const json::value& v = it->value();
  if (v.is_int64()) return v.as_int64() == 1;
  if (v.is_uint64()) return v.as_uint64() == 1;
  if (v.is_double()) return v.as_double() == 1.0;
  if (v.is_string()) return v.as_string() == "1";
  return false;
}

std::optional<std::string> acceptedLoginToken(const json::object& answer) {
  // Status goes first: a token in an answer that did not succeed is not used.
  if (!answerSucceeded(answer)) return std::nullopt;
  return loginAnswerToken(answer);
}

std::optional<std::string> answerMessage(const json::object& answer) {
  auto it = answer.find("msg");
  if (it == answer.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

}  // namespace tarvix::panel
