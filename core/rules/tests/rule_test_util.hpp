// Shared by the rule tests: parsing whole lines, a temporary home directory
// with small geo databases, and first-match routing.
#pragma once

#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "rules/common/base.hpp"
#include "rules/common/rule_set.hpp"
#include "rules/parser.hpp"
#include "testing/geodata_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace krav {
// For test failure messages.
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : std::string("<nil>"));
}
}  // namespace krav

namespace krav::rules::testing {

inline Result<RulePtr> ParseLine(std::string_view line, const common::SubRulesPtr& subRules = nullptr,
                                 const common::RuleProviderLookupPtr& providers = nullptr) {
  auto l = common::ParseRulePayload(line, true);
  return ParseRule(l.type, l.payload, l.target, l.params, subRules, providers);
}

inline IpAddr IP(std::string_view text) { return IpAddr::Parse(text).value(); }

// The target of the first matching rule, or "" when none matches.
inline std::string Route(const std::vector<RulePtr>& rules, Metadata& m, const RuleMatchHelper& h) {
  for (const auto& r : rules) {
    auto [ok, target] = r->Match(m, h);
    if (ok) return target;
  }
  return {};
}

// A home directory of its own, with Country.mmdb and ASN.mmdb when asked.
class TempHome {
 public:
  explicit TempHome(bool withDatabases = true) : saved_(homePaths().HomeDir()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "krav-rules-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    homePaths().SetHomeDir(dir_);
    if (withDatabases) WriteDatabases();
    component::geodata::ReloadIP();
    component::geodata::ReloadASN();
    component::geodata::ClearGeoIPCache();
    component::geodata::ClearGeoSiteCache();
  }
  ~TempHome() {
    homePaths().SetHomeDir(saved_);
    component::geodata::ReloadIP();
    component::geodata::ReloadASN();
    component::geodata::ClearGeoIPCache();
    component::geodata::ClearGeoSiteCache();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Dir() const { return dir_; }

  // 1.0.0.0/24 CN, 8.8.8.0/24 US, 9.9.9.0/24 listed as US and JP,
  // 2001:db8::/32 JP, in the country MMDB and in GeoIP.dat; ASN 15169
  // "Google LLC" for 8.8.8.0/24, 13335 "Cloudflare, Inc." for 1.0.0.0/24;
  // GeoSite.dat with the list cn (example.cn and its subdomains).
  void WriteDatabases() const {
    using component::geodata::testing::MMDBValue;
    using component::geodata::testing::MMDBWriter;
    // The Yuld kind: one code or several, handed back as stored.
    MMDBWriter geo("Yuld-geoip0");
    geo.Insert(IpPrefix::Parse("1.0.0.0/24").value(), MMDBValue("cn"));
    geo.Insert(IpPrefix::Parse("8.8.8.0/24").value(), MMDBValue("us"));
    geo.Insert(IpPrefix::Parse("9.9.9.0/24").value(), MMDBValue(MMDBValue::List{"us", "jp"}));
    geo.Insert(IpPrefix::Parse("2001:db8::/32").value(), MMDBValue("jp"));
    geo.WriteFile(dir_ + "/Country.mmdb");
    auto as = [](uint32_t n, const char* org) {
      return MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(n)},
                                      {"autonomous_system_organization", org}});
    };
    MMDBWriter asn("GeoLite2-ASN");
    asn.Insert(IpPrefix::Parse("8.8.8.0/24").value(), as(15169, "Google LLC"));
    asn.Insert(IpPrefix::Parse("1.0.0.0/24").value(), as(13335, "Cloudflare, Inc."));
    asn.WriteFile(dir_ + "/ASN.mmdb");
    testsupport::WriteBytes(dir_ + "/GeoIP.dat",
                            testsupport::GeoIPBytes({{"cn", {"1.0.0.0/24"}},
                                                     {"us", {"8.8.8.0/24", "9.9.9.0/24"}},
                                                     {"jp", {"9.9.9.0/24", "2001:db8::/32"}}}));
    using D = testsupport::router::Domain;
    testsupport::WriteBytes(dir_ + "/GeoSite.dat",
                            testsupport::GeoSiteBytes({{"cn", {{D::RootDomain, "example.cn", {}}}}}));
  }

 private:
  std::string saved_;
  std::string dir_;
};

// A rule provider double: answers with a function of the flow.
class ProviderDouble final : public common::RuleProviderMatcher {
 public:
  explicit ProviderDouble(std::function<bool(Metadata&, const RuleMatchHelper&)> fn) : fn_(std::move(fn)) {}
  bool Match(Metadata& m, const RuleMatchHelper& h) override { return fn_(m, h); }

 private:
  std::function<bool(Metadata&, const RuleMatchHelper&)> fn_;
};

}  // namespace krav::rules::testing
