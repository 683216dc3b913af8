// The core settings that the app writes over every profile (`VortaConfig`)
// and its blocks. Their JSON keys are the core configuration's own.
#pragma once

#include "common/geo_urls.hpp"
#include "foundation/app_info.hpp"
#include "foundation/enums.hpp"
#include "foundation/json_value.hpp"
#include "foundation/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::foundation {

// Readers of the JSON form that are not the default ones.
namespace json {
// Only declared here: describe() merely names these readers as template arguments, so this header
// does not need their definitions.
template <RecordType R>
struct OrDefault;
// Fallback is a value of the same enum, so each field picks its own; VortaConfig does so for two
// fields.
template <DescribedEnum E, E Fallback>
struct Lenient;
struct GroupTypeConfigName;
}  // namespace json

// The TUN block, off by default. The member initialisers are what a Tun built in code starts with.
struct Tun final : Record<Tun> {
  bool enable = false;
  // The explicit std::string is needed because a string_view does not convert to one implicitly.
  std::string device = std::string(kAppDisplayName);
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  // Port 53 is the standard DNS port; "any" stands in place of a fixed address.
  std::vector<std::string> dnsHijack = {"any:53"};
  std::vector<std::string> routeAddress;

  // The first argument of field() is the member's name; key() gives the JSON key where the core
  // spells it differently, as in "auto-route".
  static constexpr auto describe() {
    return record("Tun", field("enable", &Tun::enable), field("device", &Tun::device),
                  field("autoRoute", &Tun::autoRoute).key("auto-route"), field("stack", &Tun::stack),
                  field("dnsHijack", &Tun::dnsHijack).key("dns-hijack"),
                  field("routeAddress", &Tun::routeAddress).key("route-address"));
  }
};

// Nested in Dns as its "fallback-filter" block. The lists start filled, so code that wants other
// entries must replace them, not just append.
struct FallbackFilter final : Record<FallbackFilter> {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite = {"gfw"};
  std::vector<std::string> ipcidr = {"240.0.0.0/4"};
  std::vector<std::string> domain = {"+.google.com", "+.facebook.com", "+.youtube.com"};

  static constexpr auto describe() {
    return record("FallbackFilter", field("geoip", &FallbackFilter::geoip),
                  field("geoipCode", &FallbackFilter::geoipCode).key("geoip-code"),
                  field("geosite", &FallbackFilter::geosite), field("ipcidr", &FallbackFilter::ipcidr),
                  field("domain", &FallbackFilter::domain));
  }
};

// Used in three defaults of Dns (nameserverPolicy, nameserver and proxyServerNameserver), so a
// change here moves all three. The second server appears in nameserver alone.
inline constexpr std::string_view kDefaultDohServer = "https://doh.pub/dns-query";
inline constexpr std::string_view kSecondDohServer = "https://dns.alidns.com/dns-query";

struct Dns final : Record<Dns> {
  bool enable = true;
  std::string listen = "0.0.0.0:26053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  // A bare address, which needs no name lookup itself; the DoH servers below are given by host
  // name and do need one.
  std::vector<std::string> defaultNameserver = {"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter = {"*.lan", "localhost.ptlogin2.qq.com"};
  // Maps a name pattern to one server. The defaults show three kinds of key: a full host name, a
  // "+." pattern and a geosite category.
  OrderedMap<std::string, std::string> nameserverPolicy = {
      {"www.example.com", "114.114.114.114"},
      {"+.internal.example.com", "10.0.0.1"},
      {"geosite:cn", std::string(kDefaultDohServer)},
  };
  std::vector<std::string> nameserver = {std::string(kDefaultDohServer), std::string(kSecondDohServer)};
  // Given by address, so reaching them needs no lookup.
  std::vector<std::string> fallback = {"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver = {std::string(kDefaultDohServer)};
  FallbackFilter fallbackFilter;

  // The nested fallbackFilter uses the default reader, whereas VortaConfig reads its own blocks
  // through OrDefault.
  static constexpr auto describe() {
    return record(
        "Dns", field("enable", &Dns::enable), field("listen", &Dns::listen),
        field("preferH3", &Dns::preferH3).key("prefer-h3"),
        field("useHosts", &Dns::useHosts).key("use-hosts"),
        field("useSystemHosts", &Dns::useSystemHosts).key("use-system-hosts"),
        field("respectRules", &Dns::respectRules).key("respect-rules"), field("ipv6", &Dns::ipv6),
        field("defaultNameserver", &Dns::defaultNameserver).key("default-nameserver"),
        field("enhancedMode", &Dns::enhancedMode).key("enhanced-mode"),
        field("fakeIpRange", &Dns::fakeIpRange).key("fake-ip-range"),
        field("fakeIpFilter", &Dns::fakeIpFilter).key("fake-ip-filter"),
        field("nameserverPolicy", &Dns::nameserverPolicy).key("nameserver-policy"),
        field("nameserver", &Dns::nameserver), field("fallback", &Dns::fallback),
        field("proxyServerNameserver", &Dns::proxyServerNameserver).key("proxy-server-nameserver"),
        field("fallbackFilter", &Dns::fallbackFilter).key("fallback-filter"));
  }
};

// Download locations of the four geo databases (settings).
struct GeoXUrl final : Record<GeoXUrl> {
  // The four defaults come from common/geo_urls.hpp; change them there rather than here.
  std::string mmdb{krav::geourls::MMDB};
  std::string asn{krav::geourls::ASN};
  std::string geoip{krav::geourls::GeoIP};
  std::string geosite{krav::geourls::GeoSite};

  static constexpr auto describe() {
    return record("GeoXUrl", field("mmdb", &GeoXUrl::mmdb), field("asn", &GeoXUrl::asn),
                  field("geoip", &GeoXUrl::geoip), field("geosite", &GeoXUrl::geosite));
  }
};

// One entry of the core's "proxy-groups" list.
struct ProxyGroup final : Record<ProxyGroup> {
  // Name and type are the two required keys. The optional members keep "not set" apart from a set
  // value: an absent lazy differs from false, and absent proxies from an empty list.
  std::string name;
  // This default serves groups built in code, since the JSON form must state a type.
  GroupType type = GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  Json expectedStatus;  // any JSON value; null for none
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  static constexpr auto describe() {
    // The type goes through GroupTypeConfigName, while Group in channel.hpp reads the same enum
    // with the default reader; do not assume that both forms spell it alike.
    return record(
        "ProxyGroup", field("name", &ProxyGroup::name).required(),
        field("type", &ProxyGroup::type).required().via<json::GroupTypeConfigName>(),
        field("proxies", &ProxyGroup::proxies), field("use", &ProxyGroup::use),
        field("interval", &ProxyGroup::interval), field("lazy", &ProxyGroup::lazy),
        field("url", &ProxyGroup::url), field("timeout", &ProxyGroup::timeout),
        field("maxFailedTimes", &ProxyGroup::maxFailedTimes).key("max-failed-times"),
        field("filter", &ProxyGroup::filter),
        field("excludeFilter", &ProxyGroup::excludeFilter).key("exclude-filter"),
        field("excludeType", &ProxyGroup::excludeType).key("exclude-type"),
        field("expectedStatus", &ProxyGroup::expectedStatus).key("expected-status"),
        field("hidden", &ProxyGroup::hidden), field("icon", &ProxyGroup::icon));
  }
};

// The whole patch. UpdateParams::of copies ten of these members for a running core; a change to
// another one, such as dns or hosts, does not travel that way.
struct VortaConfig final : Record<VortaConfig> {
  // Of the five ports, the mixed one alone has a default other than 0.
  std::int64_t mixedPort = 26800;
  std::int64_t socksPort = 0;
  std::int64_t port = 0;
  std::int64_t redirPort = 0;
  std::int64_t tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  std::int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;
  // Empty means that no global value is set, which is distinct from an empty text.
  std::optional<std::string> globalUa;
  // The default for a config built in code; the reader below is given a different fallback.
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  OrderedMap<std::string, std::string> hosts;

  static constexpr auto describe() {
    using FPM = FindProcessMode;
    using ECS = ExternalControllerStatus;
    // The two Lenient fields name their fallback here, apart from the member defaults:
    // findProcessMode has always in both places, but externalController has open here and close as
    // its initialiser. Change them with both in mind.
    return record(
        "VortaConfig", field("mixedPort", &VortaConfig::mixedPort).key("mixed-port"),
        field("socksPort", &VortaConfig::socksPort).key("socks-port"),
        field("port", &VortaConfig::port),
        field("redirPort", &VortaConfig::redirPort).key("redir-port"),
        field("tproxyPort", &VortaConfig::tproxyPort).key("tproxy-port"),
        field("mode", &VortaConfig::mode), field("allowLan", &VortaConfig::allowLan).key("allow-lan"),
        field("logLevel", &VortaConfig::logLevel).key("log-level"),
        field("ipv6", &VortaConfig::ipv6),
        field("findProcessMode", &VortaConfig::findProcessMode)
            .key("find-process-mode")
            .via<json::Lenient<FPM, FPM::always>>(),
        field("keepAliveInterval", &VortaConfig::keepAliveInterval).key("keep-alive-interval"),
        field("unifiedDelay", &VortaConfig::unifiedDelay).key("unified-delay"),
        field("tcpConcurrent", &VortaConfig::tcpConcurrent).key("tcp-concurrent"),
        field("tun", &VortaConfig::tun).via<json::OrDefault<Tun>>(),
        field("dns", &VortaConfig::dns).via<json::OrDefault<Dns>>(),
        field("geoXUrl", &VortaConfig::geoXUrl).key("geox-url").via<json::OrDefault<GeoXUrl>>(),
        field("geodataLoader", &VortaConfig::geodataLoader).key("geodata-loader"),
        field("proxyGroups", &VortaConfig::proxyGroups).key("proxy-groups"),
        field("rule", &VortaConfig::rule), field("globalUa", &VortaConfig::globalUa).key("global-ua"),
        field("externalController", &VortaConfig::externalController)
            .key("external-controller")
            .via<json::Lenient<ECS, ECS::open>>(),
        field("hosts", &VortaConfig::hosts));
  }
};

// Their code is compiled once, in core_patch.cpp.
extern template struct RecordImpl<Tun>;
extern template struct RecordImpl<FallbackFilter>;
extern template struct RecordImpl<Dns>;
extern template struct RecordImpl<GeoXUrl>;
extern template struct RecordImpl<ProxyGroup>;
extern template struct RecordImpl<VortaConfig>;

}  // namespace tarvix::foundation
