/*
 * Matches a flow by the type, name or user of its inbound against a list taken from a
 * "/"-separated payload. The factories split and check the payload once, so that matching is a
 * plain search for an equal entry. Types are parsed without regard to case, while names and users
 * are compared exactly.
 */
#include "rules/common/inbound.hpp"

#include <algorithm>

namespace krav::rules::common {

namespace {

// The "/"-separated parts, trimmed; an empty part fails with
// "<what> couldn't be empty".
Result<std::vector<std::string>> SplitParts(std::string_view payload, std::string_view what) {
  std::vector<std::string> parts;
  // For "a/ b" the slash is at 1, which gives "a" and moves pos to 2; no further slash is found,
  // so the rest is trimmed to "b" and the loop ends.
  for (size_t pos = 0;;) {
    const size_t slash = payload.find('/', pos);
    auto part = TrimSpace(payload.substr(pos, slash == payload.npos ? payload.npos : slash - pos));
    // Also catches an empty payload and a trailing slash: in "a/" pos becomes 2, the size of the
    // text, where substr still returns an empty view.
    if (part.empty()) return errorf("{} couldn't be empty", what);
    parts.emplace_back(part);
    if (slash == payload.npos) break;
    pos = slash + 1;
  }
  return parts;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

InType::InType(std::vector<::krav::Type> types, std::string adapter, std::string payload)
    : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

RuleMatch InType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_};
}

InName::InName(std::vector<std::string> names, std::string adapter, std::string payload)
    : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

RuleMatch InName::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {Contains(names_, metadata.InName), adapter_};
}

InUser::InUser(std::vector<std::string> users, std::string adapter, std::string payload)
    : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

RuleMatch InUser::Match(Metadata& metadata, const RuleMatchHelper&) {
  // SplitParts admits no empty entry, so a flow with an empty InUser matches no rule made by
  // NewInUser.
  return {Contains(users_, metadata.InUser), adapter_};
}

Result<RulePtr> NewInType(std::string_view payload, std::string adapter) {
  auto parts = SplitParts(payload, "in type");
  if (!parts) return parts.error();
  std::vector<::krav::Type> types;
  for (const auto& part : *parts) {
    const std::string up = ToUpper(part);
    // One word yields two entries, so it is handled before ParseType, which returns a single type.
    // "socks/http" thus asks ParseType only about "HTTP".
    if (up == "SOCKS") {
      types.push_back(::krav::Type::SOCKS4);
      types.push_back(::krav::Type::SOCKS5);
      continue;
    }
    auto t = ParseType(up);
    if (!t) return t.error();
    types.push_back(*t);
  }
  // The whole text is raised to upper case, so blanks trimmed from the parts still show in the
  // payload.
  return RulePtr(std::make_shared<InType>(std::move(types), std::move(adapter), ToUpper(payload)));
}

Result<RulePtr> NewInName(std::string_view payload, std::string adapter) {
  auto parts = SplitParts(payload, "in name");
  if (!parts) return parts.error();
  // The parts are trimmed but the payload is reported as it was written.
  return RulePtr(std::make_shared<InName>(std::move(*parts), std::move(adapter), std::string(payload)));
}

Result<RulePtr> NewInUser(std::string_view payload, std::string adapter) {
  auto parts = SplitParts(payload, "in user");
  if (!parts) return parts.error();
  return RulePtr(std::make_shared<InUser>(std::move(*parts), std::move(adapter), std::string(payload)));
}

}  // namespace krav::rules::common
