/*
 * Builds the matchers that rules query from the decoded records of one GeoSite list or one GeoIP
 * country. Each builder fills a lookup structure record by record, finishes it, and moves it into
 * a matcher that exposes just const lookups and a count. A record that cannot be added ends the
 * build with an error, so no partly filled matcher is returned. The negating wrappers share
 * ownership of another matcher and invert its answer.
 */
#include "component/geodata/matchers.hpp"

#include "component/cidr/ipcidr_set.hpp"
#include "common/strings.hpp"
#include "component/geodata/strmatcher/strmatcher.hpp"
#include "component/trie/domain.hpp"

#include <optional>

namespace krav::component::geodata {

namespace {

// Gives no value for a type outside the four known ones, which leaves each builder to decide
// between skipping the record and failing.
std::optional<strmatcher::Type> MatcherKindOf(int type) {
  switch (type) {
    case router::Domain::Plain: return strmatcher::Type::Substr;
    case router::Domain::Regex: return strmatcher::Type::Regex;
    case router::Domain::RootDomain: return strmatcher::Type::Domain;
    case router::Domain::Full: return strmatcher::Type::Full;
    default: return std::nullopt;
  }
}

// Has two stages: the set answers for exact and subdomain records, and the remaining matchers are
// tried in list order until one hits. A null set is tolerated, so the second stage can work alone.
class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(std::unique_ptr<trie::DomainSet> set, std::vector<strmatcher::MatcherPtr> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    for (const auto& m : otherMatchers_)
      if (m->Match(domain)) return true;
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<trie::DomainSet> set_;
  std::vector<strmatcher::MatcherPtr> otherMatchers_;
  int count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> g, int count)
      : matchers_(std::move(g)), count_(count) {}
  // The query is lower-cased here, while patterns went into the group as the records spell them. A
  // domain matches when the group reports at least one pattern.
  bool ApplyDomain(std::string_view domain) const override { return !matchers_->Match(ToLower(domain)).empty(); }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  int count_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  geoIPMatcher(cidr::IpCidrSet set, int count) : cidrSet_(std::move(set)), count_(count) {}
  // The validity test comes first, so an invalid address is answered with false without reaching
  // the set.
  bool Match(const IpAddr& ip) const override { return ip.IsValid() && cidrSet_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet cidrSet_;
  int count_;
};

class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view d) const override { return !m_->ApplyDomain(d); }
  // Reports the size of the wrapped list, not of its complement.
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const IpAddr& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

// Formats the bytes as decimal numbers in brackets for the invalid IP message: the bytes 0x0A 0x01
// 0xFF become "[10 1 255]", and an empty string becomes "[]".
std::string HexBytes(const std::string& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

}  // namespace

std::string DomainTypeName(int type) {
  switch (type) {
    case router::Domain::Plain: return "Plain";
    case router::Domain::Regex: return "Regex";
    case router::Domain::RootDomain: return "Domain";
    case router::Domain::Full: return "Full";
    default: return std::to_string(type);
  }
}

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains) {
  trie::DomainTrie<trie::NoValue> t;
  std::vector<strmatcher::MatcherPtr> others;
  for (const auto& d : domains) {
    switch (d.type()) {
      case router::Domain::Plain:
      case router::Domain::Regex: {
        // Dereferencing the kind without a check holds because Plain and Regex both have a
        // mapping. A case added to this branch needs one in MatcherKindOf too.
        auto m = strmatcher::New(*MatcherKindOf(d.type()), d.value());
        if (!m) return m.error();
        others.push_back(std::move(*m));
        break;
      }
      case router::Domain::RootDomain:
        // The "+." prefix marks a subdomain record for the trie: the value "example.com" is
        // inserted as "+.example.com", whereas a Full record goes in unchanged.
        if (auto err = t.Insert("+." + d.value(), {}); !err.ok()) return err.error();
        break;
      case router::Domain::Full:
        if (auto err = t.Insert(d.value(), {}); !err.ok()) return err.error();
        break;
      default:
        break;  // unknown kinds are skipped (still counted)
    }
  }
  return DomainMatcherPtr(std::make_shared<succinctDomainMatcher>(t.NewDomainSet(), std::move(others),
                                                                  static_cast<int>(domains.size())));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains) {
  auto g = std::make_unique<strmatcher::MphMatcherGroup>(1);
  for (const auto& d : domains) {
    auto kind = MatcherKindOf(d.type());
    // Unlike the succinct builder, an unknown type fails the whole list here, and the message
    // carries its number.
    if (!kind) {
      return errorf("unsupported domain type {}", DomainTypeName(d.type()));
    }
    if (auto id = g->AddPattern(d.value(), *kind); !id) return id.error();
  }
  // Build has to follow the last AddPattern and precede the hand-over, since the matcher calls
  // nothing but Match on the group.
  g->Build();
  return DomainMatcherPtr(std::make_shared<v2rayDomainMatcher>(std::move(g), static_cast<int>(domains.size())));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    const std::string& ip = c.ip();
    // The byte count selects the address family, and with it the longest allowed prefix: 4 bytes
    // allow up to 32, 16 bytes up to 128.
    if (ip.size() != 4 && ip.size() != 16) return errorf("error when loading GeoIP: invalid IP: {}", HexBytes(ip));
    IpAddr addr = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(ip.data()), ip.size());
    const int max = ip.size() == 4 ? 32 : 128;
    // An out-of-range length makes the prefix invalid, which AddIpCidr refuses.
    IpPrefix prefix = c.prefix() <= static_cast<uint32_t>(max) ? IpPrefix(addr, static_cast<int>(c.prefix()))
                                                               : IpPrefix();
    if (auto st = set.AddIpCidr(prefix); !st.ok()) {
      if (!prefix.IsValid())
        return errorf("error when loading GeoIP: not valid ipcidr range: {}/{}", addr.String(), c.prefix());
      return wrapf(st.error(), "error when loading GeoIP: {}", st.error());
    }
  }
  // Runs once, after all prefixes are in and before the set moves into the matcher.
  if (auto st = set.Merge(); !st.ok()) return st.error();
  return IPMatcherPtr(std::make_shared<geoIPMatcher>(std::move(set), static_cast<int>(cidrs.size())));
}

DomainMatcherPtr NotDomainMatcher(DomainMatcherPtr m) { return std::make_shared<notDomainMatcher>(std::move(m)); }
IPMatcherPtr NotIPMatcher(IPMatcherPtr m) { return std::make_shared<notIPMatcher>(std::move(m)); }

}  // namespace krav::component::geodata
