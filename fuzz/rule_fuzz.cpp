// Rule lines come from configurations and downloaded rule sets: the factory
// must never crash on any line, and whatever it builds must answer its
// operations and match a flow without failing.
#include "fuzz_check.hpp"
#include "common/log/log.hpp"
#include "rules/common/base.hpp"
#include "rules/common/rule_set.hpp"
#include "rules/parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace rule_fuzz {

namespace {

// Matches on the port alone; Flow() sets port 443, so a lookup in this provider succeeds for the
// flow used here.
class AnyProvider final : public krav::rules::common::RuleProviderMatcher {
 public:
  bool Match(krav::Metadata& m, const krav::RuleMatchHelper&) override { return m.DstPort == 443; }
};

krav::Metadata Flow() {
  krav::Metadata m;
  m.Host = "www.example.com";
  m.SniffHost = "sniffed.example.com";
  m.DstIP = krav::IpAddr::V4(93, 184, 216, 34);
  m.SrcIP = krav::IpAddr::V4(192, 168, 1, 2);
  m.DstPort = 443;
  m.SrcPort = 50000;
  m.Process = "chrome.exe";
  m.ProcessPath = "C:\\Program Files\\chrome.exe";
  return m;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    krav::log::SetLevel(krav::log::LogLevel::SILENT);
    return true;
  }();
  (void)quiet;
  static const auto providers = [] {
    auto map = std::make_shared<krav::rules::common::RuleProviderMap>();
    map->Replace({{"any", std::make_shared<AnyProvider>()}});
    return map;
  }();
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto subRules = std::make_shared<krav::rules::common::SubRules>();
  // The bound is <= so that empty input still tests one empty line, as does a trailing newline:
  // for "a\n" (size 2) pos goes 0, 2, 3, giving "a" and then "". At the last line nl is the size,
  // so pos passes it and the loop ends.
  for (size_t pos = 0; pos <= input.size();) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    const std::string_view line = input.substr(pos, nl - pos);
    pos = nl + 1;
    // The low bit of the line's first byte picks the mode, so a saved input replays the same way:
    // 'D' (0x44) gives false, 'I' (0x49) true.
    const bool full = !line.empty() && (line[0] & 1);
    const auto parsed = krav::rules::common::ParseRulePayload(line, full);
    auto rule = krav::rules::ParseRule(parsed.type, parsed.payload, parsed.target, parsed.params,
                                       subRules, providers);
    if (!rule) {
      // An error may lack a message only when the parsed type is empty.
      FUZZ_CHECK(!rule.error().Message().empty() || parsed.type.empty());
      continue;
    }
    FUZZ_CHECK(*rule != nullptr);
    (void)(*rule)->Payload();
    (void)(*rule)->ProviderNames();
    FUZZ_CHECK((*rule)->Adapter() == parsed.target);
    // Match takes the metadata by mutable reference, so each rule gets a fresh flow.
    krav::Metadata m = Flow();
    krav::RuleMatchHelper helper;
    // Both callbacks do nothing, so matching relies on the fields Flow() filled in.
    helper.ResolveIP = [] {};
    helper.FindProcess = [] {};
    (void)(*rule)->Match(m, helper);
    // Later lines can refer to the rules gathered under "s". SubRules rules stay out, so the group
    // never directly holds one that could lead back to itself.
    if ((*rule)->RuleType() != krav::RuleType::SubRules) (*subRules)["s"].push_back(*rule);
  }
  return 0;
}

}  // namespace rule_fuzz
