// The HTTPS record's parameters. The library hands them over as one field
// (or, for a build that does not know the type, the whole rdata as one):
// every key, length and value is read here with its length checked.
#include "component/ech/echparser.hpp"
#include "dns/msg.hpp"

namespace krav::dns {

namespace {

// Does no bounds check of its own: WalkParams calls it for two values only once at least four
// bytes are known to remain.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// key, length, value, ... up to the end of b.
std::optional<std::vector<SvcParam>> WalkParams(std::span<const uint8_t> b) {
  std::vector<SvcParam> out;
  size_t at = 0;
  while (at < b.size()) {
    // Subtracting at from the size cannot wrap, since at stays within b. The bytes 00 01 00 03 02
    // 68 32 give key 1 and length 3, move at from 4 to 7 and end the walk; one byte fewer and the
    // whole list is refused.
    if (b.size() - at < 4) return std::nullopt;
    uint16_t key = Be16(b, at), len = Be16(b, at + 2);
    at += 4;
    if (b.size() - at < len) return std::nullopt;
    out.push_back({key, b.subspan(at, len)});
    at += len;
  }
  return out;
}

// The SvcParams after the priority and the uncompressed target name of a
// whole rdata.
std::optional<std::span<const uint8_t>> ParamsOfRdata(std::span<const uint8_t> rd) {
  if (rd.size() < 3) return std::nullopt;
  // Skips the two priority bytes, so the name starts at offset 2.
  size_t at = 2;
  for (size_t labels = 0;; ++labels) {
    if (at >= rd.size() || labels > 127) return std::nullopt;
    uint8_t len = rd[at++];
    if (len == 0) break;
    // A length above 63 would be a compression pointer or a reserved form, neither of which an
    // uncompressed name can hold.
    if (len > 63 || rd.size() - at < len) return std::nullopt;
    at += len;
  }
  // at - 2 is the name's length on the wire with its closing zero byte, which may be at most 255.
  if (at - 2 > 255) return std::nullopt;
  return rd.subspan(at);
}

}  // namespace

// An empty vector means an HTTPS record without parameters; nullopt means another record type, a
// field count not handled here or malformed data. Both callers below skip a nullopt record and go
// on to the next.
std::optional<std::vector<SvcParam>> httpsParams(const Msg& msg, size_t i) {
  if (msg.RecordType(Section::Answer, i) != TypeHTTPS) return std::nullopt;
  auto fields = msg.RecordFields(Section::Answer, i);
  // priority, target, parameters (absent when there are none)
  if (fields.size() == 2) return std::vector<SvcParam>{};
  if (fields.size() == 3) return WalkParams(fields[2]);
  if (fields.size() == 1) return svcParamsOfRdata(fields[0]);
  return std::nullopt;
}

std::optional<std::vector<SvcParam>> svcParamsOfRdata(std::span<const uint8_t> rdata) {
  auto params = ParamsOfRdata(rdata);
  if (!params) return std::nullopt;
  return WalkParams(*params);
}

// Merges the HTTPS answers into one text such as "alpn:h2,h3;pn:name;ipv4hint". The first usable
// ALPN list and ECH public name win, while an address hint in any record sets its flag.
std::string msgToHTTPSRRInfo(const Msg& msg) {
  std::vector<std::string> alpn;
  std::string publicName;
  bool havePublicName = false, ipv4 = false, ipv6 = false;
  for (size_t i = 0, n = msg.Count(Section::Answer); i < n; ++i) {
    auto params = httpsParams(msg, i);
    if (!params) continue;
    for (const auto& p : *params) {
      switch (p.key) {
        case SvcParamALPN: {
          if (!alpn.empty()) break;
          std::vector<std::string> ids;
          bool ok = true;
          // The value is a run of length-prefixed ids: 02 68 32 gives "h2". An empty or overlong
          // id discards this whole list, and a later record may still supply one.
          for (size_t at = 0; at < p.value.size();) {
            uint8_t len = p.value[at++];
            if (len == 0 || p.value.size() - at < len) {
              ok = false;
              break;
            }
            ids.emplace_back(reinterpret_cast<const char*>(p.value.data() + at), len);
            at += len;
          }
          if (ok) alpn = std::move(ids);
          break;
        }
        case SvcParamECH: {
          if (havePublicName) break;
          auto list = component::ech::ParseECHConfigList(p.value);
          if (list.ok() && !list->empty()) {
            const auto& name = list->front().PublicName;
            publicName.assign(reinterpret_cast<const char*>(name.data()), name.size());
            havePublicName = true;
          }
          break;
        }
        case SvcParamIPv4Hint:
          ipv4 = ipv4 || !p.value.empty();
          break;
        case SvcParamIPv6Hint:
          ipv6 = ipv6 || !p.value.empty();
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string a = "alpn:";
    for (size_t i = 0; i < alpn.size(); ++i) a += (i ? "," : "") + alpn[i];
    parts.push_back(std::move(a));
  }
  if (havePublicName) parts.push_back("pn:" + publicName);
  if (ipv4) parts.push_back("ipv4hint");
  if (ipv6) parts.push_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

// Copies the first ECH parameter as it stands, without parsing it, so the caller may get an empty
// or malformed list.
std::optional<std::vector<uint8_t>> msgToECHConfigList(const Msg& msg) {
  for (size_t i = 0, n = msg.Count(Section::Answer); i < n; ++i) {
    auto params = httpsParams(msg, i);
    if (!params) continue;
    for (const auto& p : *params)
      if (p.key == SvcParamECH) return std::vector<uint8_t>(p.value.begin(), p.value.end());
  }
  return std::nullopt;
}

}  // namespace krav::dns
