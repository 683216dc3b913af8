/*
 * Turns the dotted setting texts into initialised client and server instances. NewClient and
 * NewServer share parseParts, which checks the prefix and mode, keeps the third field for its
 * caller and sorts the remaining pieces into keys and padding. Each then passes the result to its
 * instance's Init, which validates the keys, parses the padding and derives the hashes and relay
 * length through Layers. An instance accepts one successful Init; a failed one leaves its fields
 * as they were.
 */
#include "transport/vless/encryption/settings.hpp"
#include "transport/vless/encryption/server_front.hpp"

#include "common/convert/converter.hpp"
#include "common/strings.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace krav::transport::vless::encryption {

namespace mlkem = component::tls::mlkem768;

namespace {

// The pieces are views into s, so s must outlive them. Empty pieces are kept: "a..b" gives three
// and an empty text gives one, which is why callers test for emptiness as well as count.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// A decimal integer with an optional sign, the whole text.
bool parseInt(std::string_view s, int64_t& v) {
  // std::from_chars accepts a minus but not a plus, so the plus is dropped here. An out-of-range
  // number sets ec and trailing text leaves end short; both count as failure.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parseMode(std::string_view s, XorMode& mode) {
  if (s == "native") mode = XorMode::Native;
  else if (s == "xorpub") mode = XorMode::XorPub;
  else if (s == "random") mode = XorMode::Random;
  else return false;
  return true;
}

// Raw-URL base64 without padding; nullopt when it does not decode.
std::optional<std::vector<uint8_t>> decodeKey(std::string_view s) {
  if (s.find_first_of("=\r\n") != std::string_view::npos) return std::nullopt;
  auto d = convert::DecodeBase64Text(s, convert::Base64Alphabet::URL, false);
  if (!d.ok) return std::nullopt;
  return std::vector<uint8_t>(d.bytes.begin(), d.bytes.end());
}

// third is a view into the setting text and is valid only as long as that text; keys and padding
// own their bytes.
struct Parts {
  XorMode mode = XorMode::Native;
  std::string_view third;
  std::vector<std::vector<uint8_t>> keys;
  std::string padding;
};

// The shared layout; sizes are the key lengths the side accepts.
std::optional<Parts> parseParts(std::string_view setting, std::initializer_list<size_t> sizes) {
  auto parts = split(setting, '.');
  if (parts.size() < 4 || parts[0] != kPrefix) return std::nullopt;
  Parts out;
  if (!parseMode(parts[1], out.mode)) return std::nullopt;
  out.third = parts[2];
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length alone separates keys from padding: a 32-byte key takes 43 base64 characters, while an
    // item such as "100-111-1111" has 12. A padding item of 20 characters or more is therefore
    // read as a key and normally fails the whole setting.
    if (parts[i].size() >= 20) {
      auto key = decodeKey(parts[i]);
      if (!key || std::find(sizes.begin(), sizes.end(), key->size()) == sizes.end()) return std::nullopt;
      out.keys.push_back(std::move(*key));
    } else {
      // Puts back the dot that split removed, so that ParsePadding sees the items in their
      // original order even when keys stand between them.
      if (!out.padding.empty()) out.padding += '.';
      out.padding += parts[i];
    }
  }
  return out;
}


}  // namespace

Padding DefaultPadding() {
  Padding p;
  // The same result as parsing "100-111-1111.75-0-111.50-0-3333": lengths and gaps alternate,
  // starting with a length.
  p.lens = {{100, 111, 1111}, {50, 0, 3333}};
  p.gaps = {{75, 0, 111}};
  return p;
}

Result<Padding> ParsePadding(std::string_view text) {
  Padding out;
  if (text.empty()) return out;
  int64_t sum = 0;
  auto items = split(text, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    auto pieces = split(items[i], '-');
    // The minus is the separator, so a negative number leaves an empty piece and is refused here;
    // the values parsed below are zero or more.
    if (pieces.size() < 3 || pieces[0].empty() || pieces[1].empty() || pieces[2].empty())
      return errorf("invalid padding lenth/gap parameter: {}", items[i]);
    PaddingItem item;
    int64_t* fields[] = {&item.p, &item.a, &item.b};
    for (int f = 0; f < 3; ++f)
      if (!parseInt(pieces[f], *fields[f])) return errorf("invalid padding number: {}", pieces[f]);
    // The first item must also have p of at least 100, so that it applies whatever is drawn; a
    // smaller p gives this same message. Both ends are checked because a may be larger than b.
    if (i == 0 && (item.p < 100 || item.a < 35 || item.b < 35))
      return Error::New("first padding length must not be smaller than 35");
    if (i % 2 == 0) {
      out.lens.push_back(item);
      // Counts the worst case, the larger end of each length range, whatever its p. The gaps are
      // pauses and add no bytes: the default items would count 1111 + 3333 = 4444.
      sum += std::max(item.a, item.b);
    } else {
      out.gaps.push_back(item);
    }
  }
  if (sum > 65553) return Error::New("total padding length must not be larger than 65553");
  return out;
}

// Every check comes before the first assignment, so after an error the instance is still
// uninitialised and Init may be called again. The lock makes the test and the setting of
// initialized_ one step for concurrent callers.
Status ClientInstance::Init(std::vector<std::vector<uint8_t>> keys, XorMode mode, int seconds,
                            std::string_view paddingText) {
  std::lock_guard lock(mu_);
  if (initialized_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  for (const auto& k : keys)
    if (k.size() == mlkem::kEncapsulationKeySize && !mlkem::CheckEncapsulationKey(k))
      return Error::New("invalid ML-KEM-768 encapsulation key");
  auto p = ParsePadding(paddingText);
  if (!p.ok()) return p.error();
  NfsPKeysBytes = std::move(keys);
  // Has to follow the move above, since it reads the stored keys; the hashes come out in key
  // order, which is the order of the relays.
  Layers(NfsPKeysBytes, Hash32s, RelaysLength);
  Mode = mode;
  Seconds = seconds;
  padding = std::move(*p);
  initialized_ = true;
  return Status();
}

// Public keys are derived into a local list and the padding is parsed before any member changes,
// so a failure part way leaves nothing half set. Sizes other than 32 are taken as ML-KEM-768 seeds
// without a check here; parseParts lets only 32 and the seed size through.
Status ServerInstance::Init(std::vector<std::vector<uint8_t>> keys, XorMode mode, int64_t secondsFrom,
                            int64_t secondsTo, std::string_view paddingText) {
  std::lock_guard lock(mu_);
  if (initialized_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  std::vector<std::vector<uint8_t>> pub;
  for (const auto& k : keys) {
    if (k.size() == 32) {
      auto p = component::tls::X25519PublicKey(k);
      if (!p.ok()) return p.error();
      pub.emplace_back(p->begin(), p->end());
    } else {
      auto pair = mlkem::KeyGen(std::span<const uint8_t, mlkem::kSeedSize>(k.data(), mlkem::kSeedSize));
      pub.emplace_back(pair.ek.begin(), pair.ek.end());
    }
  }
  auto p = ParsePadding(paddingText);
  if (!p.ok()) return p.error();
  NfsSKeys = std::move(keys);
  NfsPKeysBytes = std::move(pub);
  Layers(NfsPKeysBytes, Hash32s, RelaysLength);
  Mode = mode;
  SecondsFrom = secondsFrom;
  SecondsTo = secondsTo;
  padding = std::move(*p);
  initialized_ = true;
  return Status();
}

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting) {
  if (setting.empty() || setting == "none") return std::shared_ptr<ClientInstance>();
  auto parts = parseParts(setting, {32, mlkem::kEncapsulationKeySize});
  if (!parts || (parts->third != "0rtt" && parts->third != "1rtt"))
    return errorf("invaild vless encryption value: {}", setting);
  auto c = std::make_shared<ClientInstance>();
  auto st = c->Init(std::move(parts->keys), parts->mode, parts->third == "0rtt" ? 1 : 0, parts->padding);
  if (!st.ok()) return wrapf(st.error(), "failed to use encryption: {}", st.error());
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting) {
  if (setting.empty() || setting == "none") return std::shared_ptr<ServerInstance>();
  auto bad = [&] { return errorf("invaild vless decryption value: {}", setting); };
  auto parts = parseParts(setting, {32, mlkem::kSeedSize});
  if (!parts) return bad();
  // Lifetime: "from", "from-to", each optionally followed by one "s".
  std::string_view life = parts->third;
  // Only one "s" at the very end is removed: "300-600s" gives from 300 and to 600, "600s" gives
  // from 600 and leaves to at 0, and "300s-600s" is refused because "300s" is not a number.
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  int64_t from = 0, to = 0;
  size_t dash = life.find('-');
  if (dash == std::string_view::npos) {
    if (!parseInt(life, from)) return bad();
  } else if (!parseInt(life.substr(0, dash), from) || !parseInt(life.substr(dash + 1), to)) {
    return bad();
  }
  auto s = std::make_shared<ServerInstance>();
  auto st = s->Init(std::move(parts->keys), parts->mode, from, to, parts->padding);
  if (!st.ok()) return wrapf(st.error(), "failed to use decryption: {}", st.error());
  return s;
}

}  // namespace krav::transport::vless::encryption
