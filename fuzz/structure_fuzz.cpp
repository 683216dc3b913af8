// Random documents through the YAML reader, the option decoder (weak and
// strict, over a record shaped like a proxy's options), the writer and the
// configuration document reader. Nothing may crash, hang or leak; a written
// value must read back.
#include "common/structure/structure.hpp"
#include "common/structure/words.hpp"
#include "common/structure/yaml.hpp"
#include "config/ordered_map.hpp"
#include "config/raw_config.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace structure_fuzz {

namespace {

using namespace krav::structure;

// The nested record inside Options. describe hands each field over with a tag, the key first and
// then flags such as omitempty, and TestOneInput both decodes and encodes Options through these
// lists.
struct Plugin {
  std::string Mode;
  std::string Host;
  bool TLS = false;
  std::map<std::string, std::string> Headers;
  void describe(Fields& v) {
    v("mode", Mode);
    v("host,omitempty", Host);
    v("tls,omitempty", TLS);
    v("headers,omitempty", Headers);
  }
};

struct Base {
  std::string Interface;
  int32_t RoutingMark = 0;
  void describe(Fields& v) {
    v("interface-name,omitempty", Interface);
    v("routing-mark,omitempty", RoutingMark);
  }
};

// The field types differ on purpose: narrow and wide integers, floats, nested lists, an optional
// record, an enum and raw values each need their own conversion from the same random document.
struct Options {
  Base B;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  int8_t Small = 0;
  uint64_t Big = 0;
  float Ratio = 0;
  double Weight = 0;
  std::vector<std::string> ALPN;
  std::vector<uint8_t> Key;
  std::vector<std::vector<int>> Matrix;
  std::optional<Plugin> PluginOpts;
  std::vector<krav::IpPrefix> Prefixes;
  krav::TUNStack Stack = krav::TUNStack::GVisor;
  Value Any;
  std::map<std::string, Value> Rest;
  void describe(Fields& v) {
    v.embed(B);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("small,omitempty", Small);
    v("big,omitempty", Big);
    v("ratio,omitempty", Ratio);
    v("weight,omitempty", Weight);
    v("alpn,omitempty", ALPN);
    v("key,omitempty", Key);
    v("matrix,omitempty", Matrix);
    v("plugin-opts,omitempty", PluginOpts);
    v("prefixes,omitempty", Prefixes);
    v("stack,omitempty", Stack);
    v("any,omitempty", Any);
    v(",remain", Rest);
  }
};

// Recurses through lists and maps, keys included, because one NaN at any depth makes the read-back
// comparison in TestOneInput fail.
bool HasNaN(const Value& v) {
  if (v.IsFloat()) return std::isnan(v.AsFloat());
  if (const List* l = v.IfList()) {
    for (const auto& e : *l)
      if (HasNaN(e)) return true;
  }
  if (const Map* m = v.IfMap()) {
    for (const auto& e : *m)
      if (HasNaN(e.key) || HasNaN(e.value)) return true;
  }
  return false;
}

// Well-formed UTF-8 without surrogates, overlong forms or noncharacters.
bool ValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE2 gives 3. Zero marks bytes that cannot lead:
    // continuations 0x80 to 0xBF, 0xC0 and 0xC1 (always overlong), and 0xF5 upwards.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Must come before the reads of s[i + k]: for a text ending in E2 82, n is 3 with 2 bytes
    // left, so it is rejected here.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const unsigned char c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    // E0 and F0 with a low second byte are overlong, ED from A0 up is a surrogate, and F4 from 90
    // up lies past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
      return false;
    // The emitter replaces the noncharacters U+FFFE and U+FFFF.
    if (c == 0xEF && c1 == 0xBF && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) return false;
    i += n;
  }
  return true;
}

// Carriage returns fail too, as only newline and tab are let through below 0x20. Scalars other
// than strings pass.
bool TextsAreClean(const Value& v) {
  if (const std::string* s = v.IfString()) {
    for (unsigned char c : *s)
      if (c < 0x20 && c != '\n' && c != '\t') return false;
    return ValidUTF8(*s);
  }
  if (const List* l = v.IfList()) {
    for (const auto& e : *l)
      if (!TextsAreClean(e)) return false;
  }
  if (const Map* m = v.IfMap()) {
    // The IsString test is needed on its own, since TextsAreClean returns true for a number used
    // as a key.
    for (const auto& e : *m)
      if (!e.key.IsString() || !TextsAreClean(e.key) || !TextsAreClean(e.value)) return false;
  }
  return true;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ReadYAML(text);
  if (doc) {
    // Decode errors are ignored, so Encode also sees a record that a failed decode left partly
    // filled or at its defaults.
    Options weak, strict;
    (void)ProxyDecoder().Decode(*doc, &weak);
    static const Decoder strictDecoder(DecodeSettings{"proxy", false, nullptr, false, false});
    (void)strictDecoder.Decode(*doc, &strict);
    (void)Encode(weak, "proxy");
    krav::config::OrderedMap om;
    (void)om.UnmarshalYAML(*doc);
    (void)om.MarshalJSON();

    // What the writer writes reads back as the same value (texts the
    // emitter must escape and NaN, which equals nothing, are left out).
    if (!HasNaN(*doc) && TextsAreClean(*doc)) {
      auto back = ReadYAML(WriteYAML(*doc));
      // Output that no longer parses counts as a failure, just like a changed value.
      if (!back || !(*back == *doc)) std::abort();
    }
  }
  // Runs on the raw text even when ReadYAML rejected it, as does the JSON reader below.
  auto raw = krav::config::ReadRawConfig(text);
  if (raw) (void)raw->ToJSON();
  krav::config::OrderedMap fromJSON;
  (void)fromJSON.UnmarshalJSON(text);
  return 0;
}

}  // namespace structure_fuzz
