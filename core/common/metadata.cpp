/*
 * Turns connection records into text and JSON, and sets their destination from strings or address
 * objects. Enum names come from constant tables indexed by enumerator value, and the parse
 * functions map configured text back to those values. SetRemoteAddr unwraps address objects and
 * falls back to SetRemoteAddress, which splits "host:port" and stores either a name or an unmapped
 * address. String and AddrType prefer Host to DstIP, which is why Pure has to drop Host when the
 * address should be used. ToJSON and MarshalJSON produce the same keys by two separate routes, so
 * a change to one belongs in the other.
 */
#include "common/metadata.hpp"

#include "common/constant.hpp"
#include "common/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace krav {

namespace {

// Indexed by the numeric value of NetWork, so entries must stay in enumerator order.
constexpr std::array<std::string_view, 3> kNetWorks = {"tcp", "udp", "all"};

struct TypeName {
  std::string_view text;
  std::string_view parse;
};
// The position is the Type value in both directions: String reads text at that index, and
// ParseType casts the matching index back. An entry out of step with the enum would shift the
// names after it.
constexpr std::array<TypeName, 20> kTypes = {{
    {"HTTP", "HTTP"},           {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},       {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"}, {"Snell", "SNELL"},
    {"Vmess", "VMESS"},         {"Vless", "VLESS"},
    {"Redir", "REDIR"},         {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},       {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},             {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"}, {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},         {"Sudoku", "SUDOKU"},
    {"TrustTunnel", "TRUSTTUNNEL"}, {"Inner", "INNER"},
}};

constexpr std::array<std::string_view, 4> kDNSModes = {"normal", "fake-ip", "redir-host", "hosts"};

// Address objects may wrap one another; a cycle must not recurse forever.
constexpr int kMaxRawAddrDepth = 8;

// An unset address gives an empty string here, where IpAddr::String would give "invalid IP".
std::string IpText(const IpAddr& ip) { return ip.IsValid() ? ip.String() : std::string(); }

std::string PortText(uint16_t port) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, port);
  return std::string(buf, r.ptr);
}

// An unset list becomes null and an empty one becomes [], so the reader can tell the two apart.
boost::json::value GeoList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  boost::json::array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

}  // namespace

std::string_view String(NetWork n) noexcept {
  auto v = static_cast<int32_t>(n);
  if (v < 0 || static_cast<size_t>(v) >= kNetWorks.size()) return "invalid";
  return kNetWorks[static_cast<size_t>(v)];
}

std::string_view String(Type t) noexcept {
  auto v = static_cast<int32_t>(t);
  if (v < 0 || static_cast<size_t>(v) >= kTypes.size()) return "Unknown";
  return kTypes[static_cast<size_t>(v)].text;
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypes.size(); ++i)
    if (text == kTypes[i].parse) return static_cast<Type>(i);
  return errorf("unknown type: {}", text);
}

std::string_view String(DNSMode m) noexcept {
  auto v = static_cast<int32_t>(m);
  if (v < 0 || static_cast<size_t>(v) >= kDNSModes.size()) return "unknown";
  return kDNSModes[static_cast<size_t>(v)];
}

Result<DNSMode> ParseDNSMode(std::string_view text) {
  // Lowercases ASCII letters in a copy, so "Fake-IP" matches "fake-ip"; other bytes are compared
  // as they stand.
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "hosts" is written but never configured.
  if (s == "normal") return DNSMode::Normal;
  if (s == "fake-ip") return DNSMode::FakeIP;
  if (s == "redir-host") return DNSMode::RedirHost;
  return Error::New("invalid mode");
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == ::krav::Type::INNER) return std::string(CoreName);
  // Uid 0 is also the field's default and counts as unknown, so a process running as uid 0 is
  // shown by name without a uid.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

::krav::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

::krav::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

std::shared_ptr<const UdpAddr> Metadata::UDPAddr() const {
  if (NetWork != ::krav::NetWork::UDP || !DstIP.IsValid()) return nullptr;
  return std::make_shared<const UdpAddr>(AddrPort());
}

uint8_t Metadata::AddrType() const noexcept {
  // A name wins even when DstIP is set, and a record with neither also reports 3.
  if (!Host.empty() || !DstIP.IsValid()) return 3;
  if (DstIP.Is4()) return 1;
  return 4;
}

// Fake-ip and normal records are left out, so Pure keeps their Host even when DstIP is set.
bool Metadata::NeedsPure() const noexcept {
  return (DNSMode == ::krav::DNSMode::RedirHost || DNSMode == ::krav::DNSMode::Hosts) && DstIP.IsValid();
}

Metadata Metadata::Pure() const {
  Metadata m = *this;
  if (NeedsPure()) m.Host.clear();
  return m;
}

// Addresses, ports, ASN texts and GeoIP lists trade sides; Host, SniffHost and the raw address
// objects stay where they are.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  // Splitting comes before the first write, so the early return leaves the record untouched.
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  uint16_t port = ParsePort(hp->second).value_or(0);
  if (auto ip = IpAddr::Parse(hp->first); ip.ok()) {
    DstIP = ip->Unmap();
    Host.clear();
  } else {
    Host = std::move(hp->first);
    DstIP = IpAddr();
  }
  DstPort = port;
  return {};
}

namespace {

// Goes to the innermost wrapped address first and uses an outer one only when the inner one fails.
// An inner error is dropped, so the caller sees the error of the outermost object.
Error SetRemoteAddrDepth(Metadata& m, const AddrPtr& addr, int depth) {
  if (!addr) return {};
  if (depth < kMaxRawAddrDepth) {
    // The comparison stops an object that returns itself at once; longer cycles end at the depth
    // limit, where the object is read without unwrapping.
    if (auto raw = addr->RawAddr(); raw && raw != addr) {
      if (!SetRemoteAddrDepth(m, raw, depth + 1)) return {};
    }
  }
  // Port 0 counts as no usable address and port, so such an object goes on to the text form below.
  if (auto ap = addr->GetAddrPort(); ap && ap->port != 0) {
    // The port is only stored on success, so a failed call changes nothing.
    if (ap->addr.IsValid()) {
      m.DstPort = ap->port;
      m.DstIP = ap->addr.Unmap();
      return {};
    }
    if (auto name = addr->AddrString()) {
      m.DstPort = ap->port;
      m.Host = std::move(*name);
      return {};
    }
  }
  // Last resort: the object's text is split like any "host:port", so the rules of SetRemoteAddress
  // apply, including clearing the field not set.
  return m.SetRemoteAddress(addr->String());
}

}  // namespace

Error Metadata::SetRemoteAddr(const AddrPtr& addr) { return SetRemoteAddrDepth(*this, addr, 0); }

boost::json::object Metadata::ToJSON() const {
  boost::json::object o;
  o.reserve(24);
  // The krav:: prefix is needed because inside the class the member String() hides the free
  // functions of that name.
  o["network"] = krav::String(NetWork);
  o["type"] = krav::String(Type);
  o["sourceIP"] = IpText(SrcIP);
  o["destinationIP"] = IpText(DstIP);
  o["sourceGeoIP"] = GeoList(SrcGeoIP);
  o["destinationGeoIP"] = GeoList(DstGeoIP);
  o["sourceIPASN"] = SrcIPASN;
  o["destinationIPASN"] = DstIPASN;
  o["sourcePort"] = PortText(SrcPort);
  o["destinationPort"] = PortText(DstPort);
  o["inboundIP"] = IpText(InIP);
  o["inboundPort"] = PortText(InPort);
  o["inboundName"] = InName;
  o["inboundUser"] = InUser;
  o["host"] = Host;
  o["dnsMode"] = krav::String(DNSMode);
  o["uid"] = Uid;
  o["process"] = Process;
  o["processPath"] = ProcessPath;
  o["specialProxy"] = SpecialProxy;
  o["specialRules"] = SpecialRules;
  o["remoteDestination"] = RemoteDst;
  o["dscp"] = DSCP;
  o["sniffHost"] = SniffHost;
  return o;
}

// Written directly rather than through ToJSON: the connection listing writes
// one record per open connection on every snapshot. A test keeps both equal.
std::string Metadata::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  bool first = true;
  // The first key opens the object and later ones add a comma. Keys are copied without escaping,
  // so pass plain literals.
  auto key = [&](std::string_view k) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    json::WriteString(out, v);
  };
  auto ip = [&](std::string_view k, const IpAddr& a) {
    key(k);
    if (!a.IsValid()) {
      out += "\"\"";
      return;
    }
    json::WriteString(out, a.String());  // a zone is free text and gets escaped
  };
  auto number = [&](std::string_view k, uint64_t v) {
    key(k);
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  auto port = [&](std::string_view k, uint16_t v) {
    key(k);
    out.push_back('"');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    out.push_back('"');
  };
  auto list = [&](std::string_view k, const std::optional<std::vector<std::string>>& l) {
    key(k);
    if (!l) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out.push_back(',');
      json::WriteString(out, (*l)[i]);
    }
    out.push_back(']');
  };
  // From here on, keys and value forms must match ToJSON: uid and dscp are numbers, ports are
  // strings.
  text("network", krav::String(NetWork));
  text("type", krav::String(Type));
  ip("sourceIP", SrcIP);
  ip("destinationIP", DstIP);
  list("sourceGeoIP", SrcGeoIP);
  list("destinationGeoIP", DstGeoIP);
  text("sourceIPASN", SrcIPASN);
  text("destinationIPASN", DstIPASN);
  port("sourcePort", SrcPort);
  port("destinationPort", DstPort);
  ip("inboundIP", InIP);
  port("inboundPort", InPort);
  text("inboundName", InName);
  text("inboundUser", InUser);
  text("host", Host);
  text("dnsMode", krav::String(DNSMode));
  number("uid", Uid);
  text("process", Process);
  text("processPath", ProcessPath);
  text("specialProxy", SpecialProxy);
  text("specialRules", SpecialRules);
  text("remoteDestination", RemoteDst);
  number("dscp", DSCP);
  text("sniffHost", SniffHost);
  // The opening brace was written by the first key call, so this needs at least one field before
  // it.
  out.push_back('}');
  return out;
}

}  // namespace krav
