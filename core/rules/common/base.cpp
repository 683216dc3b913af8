/*
 * Splits rule lines into fields and picks the address that an address rule compares.
 * ParseRulePayload cuts a line at its commas, then lets the upper-cased type decide which fields
 * become payload, target and parameters. Absent fields stay empty and raise no error.
 */
#include "rules/common/base.hpp"

#include <array>

namespace krav::rules::common {

const Error& ErrPayload() {
  // Allocated once and not deleted, so the reference stays valid while other statics are destroyed
  // at exit.
  static const Error& e = *new Error(Error::New("payloadRule error"));
  return e;
}

bool KeepsCommas(std::string_view type) noexcept {
  static constexpr std::array<std::string_view, 7> kTypes = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

const IpAddr& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSourceIP,
                          bool noResolveIP) {
  // Must run before the return reads DstIP; an empty ResolveIP is skipped and DstIP is returned as
  // it stands.
  if (!noResolveIP && !isSourceIP && helper.ResolveIP) helper.ResolveIP();
  return isSourceIP ? metadata.SrcIP : metadata.DstIP;
}

std::string_view TrimSpace(std::string_view s) noexcept {
  constexpr std::string_view kWs = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWs);
  return s.substr(b, e - b + 1);
}

namespace {

// Only the blank counts here: a tab inside a field is kept.
std::string_view TrimBlank(std::string_view s) noexcept {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

RuleLine ParseRulePayload(std::string_view line, bool withTarget) {
  std::vector<std::string_view> fields;
  for (size_t pos = 0;;) {
    const size_t comma = line.find(',', pos);
    fields.push_back(TrimBlank(line.substr(pos, comma == std::string_view::npos ? line.npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  RuleLine out;
  out.type = ToUpper(fields[0]);
  if (fields.size() == 1) return out;
  // MATCH has no payload: field 1 is the target, even when withTarget is false.
  if (out.type == "MATCH") {
    out.target = fields[1];
    return out;
  }
  if (KeepsCommas(out.type)) {
    size_t last = fields.size();
    // The target is the last field: AND,((A,b),(C,d)),T yields target T and payload ((A,b),(C,d)),
    // rejoined without the blanks around its commas.
    if (withTarget) out.target = fields[--last];
    for (size_t i = 1; i < last; ++i) {
      if (i > 1) out.payload += ',';
      out.payload += fields[i];
    }
    return out;
  }
  out.payload = fields[1];
  size_t params = 2;
  if (withTarget) {
    if (fields.size() > 2) out.target = fields[2];
    params = 3;
  }
  for (size_t i = params; i < fields.size(); ++i) out.params.emplace_back(fields[i]);
  return out;
}

}  // namespace krav::rules::common
