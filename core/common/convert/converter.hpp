// Share-link subscriptions: a body of ss://, vmess://, trojan:// … lines,
// often Base64-encoded as a whole, turned into proxy settings maps (the maps a
// `proxies` list holds), plus the small helpers the VLESS adapter also uses.
#pragma once

#include "common/result.hpp"
#include "common/strings.hpp"
#include "common/structure/value.hpp"
#include "common/url.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::convert {

// One settings map per usable line, in line order; fails with
// "convert v2ray subscribe error: format invalid" when no line was usable.
Result<structure::List> ConvertsV2Ray(std::span<const uint8_t> body);

// ---- Base64 ----

// Length a multiple of 4: standard then URL-safe, padded; otherwise both
// unpadded. Fails with "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view s);
// The decoded body when tryDecodeBase64 succeeds, else the body unchanged.
std::string DecodeBase64(std::string_view body);
// Standard unpadded, then standard padded; the second attempt's error.
Result<std::string> tryDecodeBase64(std::string_view s);
// "+" → "-", "/" → "_".
std::string urlSafe(std::string_view s);
// URL-safe unpadded; the empty text when that fails.
std::string decodeUrlSafe(std::string_view s);

enum class Base64Alphabet : uint8_t { Std, URL };
struct Base64Decoded {
  std::string bytes;  // the whole quanta decoded before a failure
  bool ok = false;
  size_t errorAt = 0;  // input offset of the failure
};
// One decoder of the given alphabet, padded or not; line breaks are skipped.
Base64Decoded DecodeBase64Text(std::string_view s, Base64Alphabet alphabet, bool padded);

// ---- Names, user agents, hosts ----

// Names of one conversion and how often each came again.
using NameRegistry = std::unordered_map<std::string, int>;
NameRegistry NewNameRegistry();
// The name itself the first time, then "name-01", "name-02", ….
std::string uniqueName(NameRegistry& names, const std::string& name);

// The fixed user-agent list (250 Chrome texts) and a uniform pick from it.
std::span<const std::string_view> UserAgents();
std::string RandUserAgent();
// Sets "User-Agent" to RandUserAgent when the header has no value for it.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);

// The fixed list of 20 CDN host suffixes.
std::span<const std::string_view> HostSuffixes();
// 17 random characters in the pattern xxx---xx-xxxxxxxx, then a CDN suffix.
std::string RandHost();

// ---- Shadowsocks ciphers ----

// Accepts a cipher name the Shadowsocks ciphers know with a password that
// makes that cipher (2022 ciphers need Base64 keys of their size).
::krav::Status VerifyMethod(std::string_view cipher, std::string_view password);

// ---- URLs ----

// The shared URL reader, under the names the converter has always used.
using url::ParseQuery;
using url::ParseURL;
using url::Query;
using url::QueryEscape;
using url::QueryUnescape;
using url::URL;
using url::UserinfoUnescape;

// ---- Text helpers with the subscription formats' rules ----

using ::krav::ToLower;
// "1", "t", "T", "true", "TRUE", "True" are true; anything else is false.
bool ParseBoolText(std::string_view s);
// A decimal integer with optional sign; errors read
// `strconv.Atoi: parsing "x": invalid syntax` (or value out of range).
Result<int64_t> Atoi(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// ---- VLESS and VMess share links ----

// Reads the URL form shared by VLESS and VMess links into proxy.
::krav::Status handleVShareLink(NameRegistry& names, const URL& url, std::string_view scheme,
                                structure::Map& proxy);
// Adds the kebab-case XHTTP option keys of an "extra" object.
void parseXHTTPExtra(const structure::Map& extra, structure::Map& opts);

// One "vless" line, or one "vmess" line that is not Base64; nothing when the
// line is skipped.
bool ConvertVlessLine(NameRegistry& names, std::string_view line, structure::List& out);
bool ConvertVmessShareLine(NameRegistry& names, std::string_view line, structure::List& out);

}  // namespace krav::convert
