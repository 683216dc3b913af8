/*
 * Exercises the structure library end to end: values built in memory or read from YAML or JSON
 * text are decoded into C++ records, and the results, defaults and exact error texts are compared
 * with expected ones. A record takes part through its describe method, which binds keys to fields.
 * A decoder walks that binding to fill the record, and Encode walks it to turn the record back
 * into a value. The tag in a decoder's settings selects which key a field answers to, and its weak
 * or strict mode decides which conversions are allowed. The later tests check the layers beneath:
 * prefixes, text helpers, the YAML reader and writer, and JSON conversion.
 */
#include "common/structure/structure.hpp"
#include "common/structure/text.hpp"
#include "common/structure/words.hpp"
#include "common/structure/yaml.hpp"

#include "common/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace krav::structure {
namespace {

// Wraps each C string key in a Value and inserts in the order written. Tests on key order rely on
// that: the JSON round trip expects "b" to come out before "a" because it was listed first here.
Map M(std::initializer_list<std::pair<const char*, Value>> entries) {
  Map m;
  for (const auto& [k, v] : entries) m.Set(Value(k), v);
  return m;
}

List L(std::initializer_list<Value> items) { return List(items); }

// Uses the "proxy" tag so that the describe methods below offer the same keys as under
// ProxyDecoder; the conversion table can then run one record through both and compare what each
// mode accepts. The static local is built on the first call and lives until the program ends, so
// the returned reference stays valid.
const Decoder& Strict() {
  static const Decoder d(DecodeSettings{"proxy", false, nullptr, false});
  return d;
}

// ---------------------------------------------------------------------------
// Conversion table

struct Scalars {
  bool b = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  // Every key carries omitempty, which makes it optional. Without that, the one-entry sources of
  // the conversion table would fail with "has unset fields" for the other eight keys.
  void describe(Fields& v) {
    v("b,omitempty", b);
    v("i8,omitempty", i8);
    v("i16,omitempty", i16);
    v("i64,omitempty", i64);
    v("u16,omitempty", u16);
    v("u64,omitempty", u64);
    v("f32,omitempty", f32);
    v("f64,omitempty", f64);
    v("s,omitempty", s);
  }
  // Renders one field as text so that a single string column can hold the expectation for every
  // target type. std::to_string promotes int8_t to int, so 44 prints as digits and not as a
  // character. An unlisted key falls through to s, so a new field needs its own line here.
  std::string Get(const std::string& key) const {
    if (key == "b") return b ? "true" : "false";
    if (key == "i8") return std::to_string(i8);
    if (key == "i16") return std::to_string(i16);
    if (key == "i64") return std::to_string(i64);
    if (key == "u16") return std::to_string(u16);
    if (key == "u64") return std::to_string(u64);
    // The width 32 matters: the float nearest 0.1 prints as 1E-01 at its own precision, but would
    // show extra digits if treated as a double.
    if (key == "f32") return text::FormatRealE(f32, 32);
    if (key == "f64") return text::FormatReal(f64);
    return s;
  }
};

struct ConversionCase {
  const char* key;
  Value source;
  bool loose;
  std::string want;  // the field's value, or "error: <message>"
};

TEST(StructureDecode, ConversionTable) {
  // Integer sources wrap when narrowed, even in strict mode: 300 into int8_t gives 300 - 256 = 44.
  // Text is range-checked instead, so "300" fails for the same field. Reals lose their fraction
  // towards zero, making -2.9 into -2. Text integers take base prefixes, a leading 0 means octal
  // (017 is 8 + 7 = 15), and an underscore may stand between digits but not doubled.
  const ConversionCase cases[] = {
      // boolean target
      {"b", true, false, "true"},
      {"b", int64_t{1}, true, "true"},
      {"b", int64_t{0}, true, "false"},
      {"b", uint64_t{7}, true, "true"},
      {"b", int64_t{1}, false, "error: 'b' expected type 'bool', got unconvertible type 'int'"},
      {"b", 1.0, true, "error: 'b' expected type 'bool', got unconvertible type 'float'"},
      {"b", "true", true, "error: 'b' expected type 'bool', got unconvertible type 'string'"},
      // signed targets
      {"i64", int64_t{-5}, false, "-5"},
      {"i64", uint64_t{18446744073709551615u}, true, "-1"},
      {"i64", uint64_t{1}, false, "error: 'i64' expected type 'int64', got unconvertible type 'uint'"},
      {"i64", 2.9, true, "2"},
      {"i64", -2.9, true, "-2"},
      {"i64", 1e300, true, "-9223372036854775808"},
      {"i64", "-0x1F", true, "-31"},
      {"i64", "0o17", true, "15"},
      {"i64", "017", true, "15"},
      {"i64", "0b101", true, "5"},
      {"i64", "1_000", true, "1000"},
      {"i64", "1__0", true, "error: cannot parse 'i64' as int: parsing \"1__0\": invalid syntax"},
      {"i64", "8080", false, "error: 'i64' expected type 'int64', got unconvertible type 'string'"},
      {"i64", true, true, "error: 'i64' expected type 'int64', got unconvertible type 'bool'"},
      {"i8", int64_t{300}, false, "44"},
      {"i8", "300", true, "error: cannot parse 'i8' as int: parsing \"300\": value out of range"},
      {"i8", "-128", true, "-128"},
      {"i16", 1.5, false, "error: 'i16' expected type 'int16', got unconvertible type 'float'"},
      // unsigned targets
      {"u16", "8080", true, "8080"},
      {"u16", "0x1F90", true, "8080"},
      {"u16", "80a", true, "error: cannot parse 'u16' as int: parsing \"80a\": invalid syntax"},
      {"u16", int64_t{-1}, true, "65535"},
      {"u16", "-1", true, "error: cannot parse 'u16' as int: parsing \"-1\": invalid syntax"},
      {"u16", "70000", true, "error: cannot parse 'u16' as int: parsing \"70000\": value out of range"},
      {"u64", 3.7, true, "3"},
      {"u64", int64_t{-1}, true, "18446744073709551615"},
      // real targets
      {"f64", uint64_t{3}, false, "3"},
      {"f64", int64_t{-3}, true, "-3"},
      {"f64", int64_t{-3}, false, "error: 'f64' expected type 'float64', got unconvertible type 'int'"},
      {"f64", "1.5", true, "1.5"},
      {"f64", "1e999", true, "error: cannot parse 'f64' as int: parsing \"1e999\": value out of range"},
      {"f64", "abc", true, "error: cannot parse 'f64' as int: parsing \"abc\": invalid syntax"},
      {"f32", "0.1", true, "1E-01"},
      {"f32", 1e300, false, "+Inf"},
      // text target
      {"s", "as is", false, "as is"},
      {"s", int64_t{1234}, true, "1234"},
      {"s", uint64_t{18446744073709551615u}, true, "18446744073709551615"},
      {"s", 12.5, true, "1.25E+01"},
      {"s", 1.5, true, "1.5E+00"},
      {"s", 100.0, true, "1E+02"},
      {"s", 0.25, true, "2.5E-01"},
      {"s", int64_t{1}, false, "error: 's' expected type 'string', got unconvertible type 'int'"},
      {"s", true, true, "error: 's' expected type 'string', got unconvertible type 'bool'"},
      {"s", L({"x"}), true, "error: 's' expected type 'string', got unconvertible type 'list'"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure output, since all rows share the same assertion below.
    SCOPED_TRACE(std::string(c.key) + " <- " + KeyText(c.source) + (c.loose ? " (weak)" : " (strict)"));
    // A fresh record per row keeps one conversion from hiding behind a value left by the row
    // before.
    Scalars out;
    const Decoder& d = c.loose ? ProxyDecoder() : Strict();
    Error e = d.Decode(M({{c.key, c.source}}), &out);
    // An Error tests true when decoding failed. Folding both outcomes into one string means a row
    // that should fail but succeeds shows the converted value it produced.
    EXPECT_EQ(e ? "error: " + e.Message() : out.Get(c.key), c.want);
  }
}

TEST(StructureDecode, NullLeavesDefaultsAndTargetMustBeAPointer) {
  Scalars out;
  // Non-zero starting values are needed here: had the fields been left at zero and empty, a
  // decoder that wrote zero values for null would pass unnoticed.
  out.i64 = 42;
  out.s = "keep";
  ASSERT_FALSE(ProxyDecoder().Decode(M({{"i64", Value()}, {"s", nullptr}}), &out));
  EXPECT_EQ(out.i64, 42);
  EXPECT_EQ(out.s, "keep");
  // The cast gives the null pointer a record type, which a bare nullptr lacks. The call has to
  // report the null target as an error instead of writing through it.
  EXPECT_EQ(ProxyDecoder().Decode(Map(), static_cast<Scalars*>(nullptr)).Message(),
            "decode must recive a ptr struct");
}

// ---------------------------------------------------------------------------
// A record shaped like a proxy's options

struct BasicOption {
  std::string Interface;
  uint32_t RoutingMark = 0;
  // This default is what remains when the source has no ip-version or when the active tag hides
  // the key, as the inbound case further down checks.
  std::string IPVersion = "dual";
  void describe(Fields& v) {
    v("interface-name,omitempty", Interface);
    v("routing-mark,omitempty", RoutingMark);
    v("ip-version,omitempty", IPVersion).as("inbound", "-");
  }
};

struct RealityOpts {
  std::string PublicKey;
  std::string ShortID;
  // public-key has no omitempty, so it becomes mandatory once a reality-opts mapping is present;
  // short-id may be missing.
  void describe(Fields& v) {
    v("public-key", PublicKey);
    v("short-id,omitempty", ShortID);
  }
};

struct TLSOpts {
  std::string SNI;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN;
  // Optional, so an absent reality-opts stays distinguishable from one that was given. Its
  // required key is demanded just in the second case.
  std::optional<RealityOpts> Reality;
  void describe(Fields& v) {
    v("servername", SNI);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("alpn,omitempty", ALPN);
    v("reality-opts,omitempty", Reality);
  }
};

struct ProxyOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  bool UDP = true;
  std::optional<TLSOpts> TLS;
  std::map<std::string, std::string> Headers;
  std::vector<uint8_t> PSK;
  // Holds raw Values, so leftover entries of any kind can be stored without a conversion that
  // might fail.
  std::map<std::string, Value> Extra;
  // The order of these calls is also the order of keys when the record is encoded, so moving a
  // line changes the output that ProxyShapedRecord compares. The embedded record comes first and
  // its keys appear inline, not under a key of their own.
  void describe(Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("udp,omitempty", UDP).as("group", "udp-support,omitempty");
    v("tls-opts,omitempty", TLS);
    v("headers,omitempty", Headers);
    v("psk,omitempty", PSK);
    // The tag has no key in front of the comma, so named supplies the field's name separately.
    v(",remain", Extra).named("Extra");
  }
};

TEST(StructureDecode, ProxyShapedRecord) {
  // Several entries depend on the proxy decoder's leniency: port is text for a uint16_t, X-Id is
  // an integer for a string, and routing_mark is spelled with an underscore although the described
  // key has a hyphen.
  const Map src = M({
      {"name", "hk-1"},
      {"server", "example.com"},
      {"port", "443"},
      {"Skip_Cert_Verify", true},  // folded into tls-opts? no: top level has no such key
      {"interface-name", "eth0"},
      {"routing_mark", int64_t{255}},
      {"tls-opts", M({{"servername", "sni.example"},
                      {"SKIP_CERT_VERIFY", true},
                      {"alpn", L({"h2", "http/1.1"})},
                      {"reality-opts", M({{"public-key", "pk"}})}})},
      {"headers", M({{"Host", "cdn.example"}, {"X-Id", int64_t{7}}})},
      {"psk", "aGVsbG8="},
      {"unknown-key", "kept"},
  });
  ProxyOption opt;
  // Seeded to show that decoding a mapping adds to the existing entries: "Old" must still be there
  // beside the two new headers.
  opt.Headers["Old"] = "stays";
  // The streamed part runs only if the assertion fails; it decodes a second time just to obtain
  // the message.
  ASSERT_FALSE(ProxyDecoder().Decode(src, &opt)) << ProxyDecoder().Decode(src, &opt).Message();
  EXPECT_EQ(opt.Name, "hk-1");
  EXPECT_EQ(opt.Port, 443);
  EXPECT_TRUE(opt.UDP);
  EXPECT_EQ(opt.Basic.Interface, "eth0");
  EXPECT_EQ(opt.Basic.RoutingMark, 255u);
  EXPECT_EQ(opt.Basic.IPVersion, "dual");
  // ASSERT and not EXPECT, because the following lines dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(opt.TLS.has_value());
  EXPECT_EQ(opt.TLS->SNI, "sni.example");
  EXPECT_TRUE(opt.TLS->SkipCertVerify);
  EXPECT_EQ(opt.TLS->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(opt.TLS->Reality.has_value());
  EXPECT_EQ(opt.TLS->Reality->PublicKey, "pk");
  EXPECT_EQ(opt.Headers, (std::map<std::string, std::string>{{"Host", "cdn.example"}, {"Old", "stays"}, {"X-Id", "7"}}));
  // A byte vector is filled by base64-decoding the source text, so "aGVsbG8=" arrives as the five
  // bytes of "hello". Encoding reverses this, as the psk check at the end of the test shows.
  EXPECT_EQ(std::string(opt.PSK.begin(), opt.PSK.end()), "hello");
  // Keys nothing used, in the remain field.
  EXPECT_EQ(opt.Extra.size(), 2u);
  EXPECT_EQ(opt.Extra.at("unknown-key"), Value("kept"));
  EXPECT_TRUE(opt.Extra.count("Skip_Cert_Verify"));

  // Encoded back: embedded fields inline, record order kept, empty optional
  // fields left out.
  const Value enc = Encode(opt, "proxy");
  ASSERT_TRUE(enc.IsMap());
  std::vector<std::string> keys;
  for (const auto& e : enc.AsMap()) keys.push_back(KeyText(e.key));
  // Leftover keys follow the described ones. Extra is a std::map, so they come out in byte order,
  // with the capital S of "Skip_Cert_Verify" ahead of the lower-case u, regardless of their place
  // in the source.
  EXPECT_EQ(keys, (std::vector<std::string>{"interface-name", "routing-mark", "ip-version", "name", "server", "port",
                                            "udp", "tls-opts", "headers", "psk", "Skip_Cert_Verify",
                                            "unknown-key"}));
  EXPECT_EQ(*enc.AsMap().Find("psk"), Value("aGVsbG8="));
}

// Decoders keep no state: many tasks may decode at once.
TEST(StructureDecodeStress, ConcurrentDecodes) {
  // One source map is shared by all threads and is only read; each decode writes to a record local
  // to its own iteration.
  const Map src = M({{"name", "n"}, {"server", "s"}, {"port", "8080"}, {"Routing_Mark", int64_t{3}},
                     {"tls-opts", M({{"servername", "x"}, {"alpn", L({"h2"})}})}});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda holds references to src and good, so the threads have to be joined before this
    // test returns. The count is also final only after the joins: 4 threads times 200 rounds gives
    // 800.
    threads.emplace_back([&src, &good] {
      for (int i = 0; i < 200; ++i) {
        ProxyOption o;
        // Checks results as well as the absence of an error, so a decode that mixed up data
        // between threads would lower the count.
        if (!ProxyDecoder().Decode(src, &o) && o.Port == 8080 && o.Basic.RoutingMark == 3 && o.TLS) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(StructureDecode, KeyMatchingByDecoder) {
  struct Opt {
    bool SkipCertVerify = false;
    // omitempty keeps a key that fails to match from turning into an unset-field error; the row
    // then simply leaves the flag false.
    void describe(Fields& v) { v("skip-cert-verify,omitempty", SkipCertVerify); }
  };
  // The rows separate two kinds of leniency: ignoring letter case, and treating an underscore as a
  // hyphen. Proxy and inbound accept both together, while the group and obfs rows accept a change
  // of case but refuse the underscore.
  const struct {
    const Decoder* decoder;
    const char* key;
    bool matches;
  } cases[] = {
      {&ProxyDecoder(), "skip-cert-verify", true}, {&ProxyDecoder(), "skip_cert_verify", true},
      {&ProxyDecoder(), "Skip-Cert-Verify", true}, {&ProxyDecoder(), "SKIP_CERT_VERIFY", true},
      {&InboundDecoder(), "Skip_Cert-Verify", true}, {&GroupDecoder(), "SKIP-CERT-VERIFY", true},
      {&GroupDecoder(), "skip_cert_verify", false}, {&ProviderDecoder(), "skip_cert_verify", false},
      {&ObfsDecoder(), "Skip-Cert-Verify", true},   {&ObfsDecoder(), "skip_cert_verify", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decoder->Settings().tag) + " " + c.key);
    Opt o;
    // Decoding succeeds for matching and non-matching keys alike, since an unknown key is not an
    // error. The flag's value is the sole sign of a match.
    ASSERT_FALSE(c.decoder->Decode(M({{c.key, true}}), &o));
    EXPECT_EQ(o.SkipCertVerify, c.matches);
  }
  // Per-tag keys: "udp" under most tags, "udp-support" under "group"; "-"
  // hides ip-version under "inbound".
  ProxyOption a, b;
  const Map src = M({{"name", "n"}, {"server", "s"}, {"port", int64_t{1}}, {"udp", false},
                     {"udp-support", true}, {"ip-version", "ipv4"}});
  // UDP defaults to true, so it is cleared first. The source has udp false and udp-support true; a
  // true in a can then only have come from udp-support.
  a.UDP = b.UDP = false;
  ASSERT_FALSE(GroupDecoder().Decode(src, &a));
  ASSERT_FALSE(InboundDecoder().Decode(src, &b));
  EXPECT_TRUE(a.UDP);
  EXPECT_EQ(a.Basic.IPVersion, "ipv4");
  EXPECT_FALSE(b.UDP);
  EXPECT_EQ(b.Basic.IPVersion, "dual");
}

TEST(StructureDecode, ErrorsCarryPaths) {
  struct Inner {
    std::string Need;
    void describe(Fields& v) { v("need", Need); }
  };
  struct Outer {
    Inner In;
    void describe(Fields& v) { v("inner", In); }
  };
  struct Doc {
    std::string Server;
    uint16_t Port = 0;
    Outer Out;
    std::vector<std::string> ALPN;
    std::vector<uint8_t> Bytes;
    std::map<std::string, int> Weights;
    std::optional<TLSOpts> TLS;
    // server and port are the required keys. The other fields are optional, but a nested record
    // still enforces its own required keys once its mapping is present, which is how 'outer.inner'
    // can lack "need".
    void describe(Fields& v) {
      v("server", Server);
      v("port", Port);
      v("outer,omitempty", Out);
      v("alpn,omitempty", ALPN);
      v("bytes,omitempty", Bytes);
      v("weights,omitempty", Weights);
      v("tls,omitempty", TLS);
    }
  };
  // Messages start from the path of the failing value, with '' for the root. Unset keys are
  // sorted, so port precedes server although server is described first. Errors from several fields
  // or map entries are joined by commas, whereas a list reports its first bad element. In the
  // base64 row, "aGVs" fills bytes 0 to 3 and the unpadded group "bG8" starts at byte 4, the
  // offset reported.
  const struct {
    Map src;
    std::string want;
  } cases[] = {
      {M({{"port", int64_t{1}}}), "'' has unset fields: server"},
      {M({}), "'' has unset fields: port, server"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"outer", M({{"inner", M({})}})}}),
       "'outer.inner' has unset fields: need"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"tls", "text"}}), "'tls' expected a map, got 'string'"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"tls", M({})}}), "'tls' has unset fields: servername"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"alpn", L({"h2", L({}), "x"})}}),
       "'alpn[1]' expected type 'string', got unconvertible type 'list'"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"alpn", "h2"}}), "'alpn' is not a slice"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"bytes", "aGVsbG8"}}),
       "try decode 'bytes' by base64 error: illegal base64 data at input byte 4"},
      {M({{"server", "s"}, {"port", int64_t{1}}, {"weights", M({{"a", "x"}, {"b", Value()}, {"c", int64_t{2}}})}}),
       "cannot parse 'weights[a]' as int: parsing \"x\": invalid syntax,filed weights[b] invalid"},
      {M({{"server", "s"}, {"port", "80a"}, {"outer", "x"}}),
       "cannot parse 'port' as int: parsing \"80a\": invalid syntax,'outer' expected a map, got 'string'"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so fields set by an earlier source cannot influence the next
    // result.
    Doc d;
    Error e = ProxyDecoder().Decode(c.src, &d);
    EXPECT_EQ(e.Message(), c.want);
  }
  // The whole source must be a mapping.
  Doc d;
  EXPECT_EQ(ProxyDecoder().Decode(Value("x"), &d).Message(), "'' expected a map, got 'string'");
}

TEST(StructureDecode, ListsAndMappings) {
  struct Doc {
    // The fields start out non-empty so the test can tell replacement from merging: a list drops
    // "old", while the table keeps its entries.
    std::vector<std::string> Texts{"old"};
    std::vector<int> Numbers{9};
    std::vector<std::map<std::string, int>> Maps;
    std::map<std::string, std::string> Table{{"a", "1"}};
    void describe(Fields& v) {
      v("texts,omitempty", Texts);
      v("numbers,omitempty", Numbers);
      v("maps,omitempty", Maps);
      v("table,omitempty", Table);
    }
  };
  // The same record serves every step below, so each expectation builds on what the previous step
  // left; reordering the steps would change the results.
  Doc d;
  // A null element is the element's zero value in weak mode.
  ASSERT_FALSE(ProxyDecoder().Decode(M({{"texts", L({"a", Value(), "c"})}}), &d));
  EXPECT_EQ(d.Texts, (std::vector<std::string>{"a", "", "c"}));
  // Strict mode refuses it unless elements are mappings or lists.
  EXPECT_EQ(Strict().Decode(M({{"texts", L({"a", Value()})}}), &d).Message(), "'texts[1]' can not be null");
  EXPECT_FALSE(Strict().Decode(M({{"maps", L({Value(), M({{"k", int64_t{1}}})})}}), &d));
  // The null element counts: it becomes an empty map in front of the one holding "k".
  EXPECT_EQ(d.Maps.size(), 2u);
  // The first bad element ends the list and the old value stays.
  EXPECT_EQ(ProxyDecoder().Decode(M({{"numbers", L({int64_t{1}, "x", "y"})}}), &d).Message(),
            "cannot parse 'numbers[1]' as int: parsing \"x\": invalid syntax");
  // The element 1 had already converted when "x" failed, yet it does not show up: a list is stored
  // whole or not at all.
  EXPECT_EQ(d.Numbers, std::vector<int>{9});
  // A mapping adds to what the field holds; an empty one changes nothing.
  ASSERT_FALSE(ProxyDecoder().Decode(M({{"table", M({{"b", "2"}, {"a", "3"}})}}), &d));
  // Key "a" was present with "1" and is overwritten by "3", while "b" is added.
  EXPECT_EQ(d.Table, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  ASSERT_FALSE(ProxyDecoder().Decode(M({{"table", M({})}}), &d));
  EXPECT_EQ(d.Table.size(), 2u);
  EXPECT_EQ(ProxyDecoder().Decode(M({{"table", L({})}}), &d).Message(), "'table' expected a map, got 'list'");
}

TEST(StructureDecode, SquashRemainAndOrderOfErrors) {
  struct Base {
    std::string Name;
    void describe(Fields& v) { v("name", Name); }
  };
  struct Doc {
    Base B;
    std::optional<Base> Unset;
    int NotARecord = 0;
    int Port = 0;
    Map Rest;
    // Squash merges a record's keys into its parent, so it needs a plain record. The optional is
    // refused as "ptr" and the integer as "int32". These errors come first, then the bad port, and
    // the missing keys last, even though the missing name belongs to the squashed Base at the top.
    void describe(Fields& v) {
      v(",squash", B);
      // Without a key in the tag, named provides the "Unset" that the error message begins with.
      v(",squash", Unset).named("Unset");
      v("other,squash", NotARecord).named("NotARecord");
      v("port", Port);
      v(",remain", Rest);
    }
  };
  Doc d;
  Error e = ProxyDecoder().Decode(M({{"port", "x"}}), &d);
  EXPECT_EQ(e.Message(),
            "Unset: unsupported type for squash: ptr,NotARecord: unsupported type for squash: int32,"
            "cannot parse 'port' as int: parsing \"x\": invalid syntax,'' has unset fields: name");

  struct Good {
    Base B;
    int Port = 0;
    Map Rest;
    void describe(Fields& v) {
      v(",squash", B);
      v("port", Port);
      v(",remain", Rest);
    }
  };
  Good g;
  ASSERT_FALSE(ProxyDecoder().Decode(M({{"port", int64_t{1}}, {"NAME", "n"}, {"x", int64_t{2}}, {"y", Value()}}), &g));
  // "NAME" matches the squashed key regardless of case. It therefore counts as used and must not
  // turn up in Rest as well.
  EXPECT_EQ(g.B.Name, "n");
  // The null under "y" is kept as an entry: leftovers are collected by key, whether or not they
  // hold a value.
  EXPECT_EQ(g.Rest, M({{"x", int64_t{2}}, {"y", Value()}}));
}

TEST(StructureDecode, TextTypesAndWords) {
  struct Doc {
    IpAddr Addr;
    std::vector<IpPrefix> Prefixes;
    TUNStack Stack = TUNStack::GVisor;
    std::optional<TunnelMode> Mode;
    void describe(Fields& v) {
      v("addr,omitempty", Addr);
      v("prefixes,omitempty", Prefixes);
      v("stack,omitempty", Stack);
      v("mode,omitempty", Mode);
    }
  };
  Doc d;
  ASSERT_FALSE(ProxyDecoder().Decode(
      M({{"addr", "::1"}, {"prefixes", L({"10.0.0.5/8", "fdfe::1/126"})}, {"stack", "System"}, {"mode", "Global"}}),
      &d));
  EXPECT_EQ(d.Addr.String(), "::1");
  EXPECT_EQ(d.Prefixes[0].String(), "10.0.0.5/8");
  EXPECT_EQ(d.Prefixes[0].Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(d.Stack, TUNStack::System);
  EXPECT_EQ(d.Mode, TunnelMode::Global);
  // The failing decodes from here on reuse d and must leave its good values alone, because the
  // encoding checks at the end still expect System and global.
  EXPECT_EQ(ProxyDecoder().Decode(M({{"stack", "lwip"}}), &d).Message(),
            "cannot parse 'stack' as TUNStack: invalid tun stack");
  // Enumerated words accept text only; even the weak decoder does not turn a bool into a word.
  EXPECT_EQ(ProxyDecoder().Decode(M({{"mode", true}}), &d).Message(),
            "'mode' expected type 'string', got unconvertible type 'bool'");
  EXPECT_EQ(ProxyDecoder().Decode(M({{"prefixes", L({"10.0.0.1"})}}), &d).Message(),
            "cannot parse 'prefixes[0]' as IpPrefix: ParsePrefix(\"10.0.0.1\"): no '/'");
  // Written back by name.
  EXPECT_EQ(Encode(d, "json").AsMap().Find("stack")->AsString(), "System");
  // The source said "Global" and the output is lower case: reading ignores case here, while
  // writing uses one fixed spelling.
  EXPECT_EQ(Encode(d, "json").AsMap().Find("mode")->AsString(), "global");
}

TEST(StructurePrefix, ParseTable) {
  // want holds either the prefix written back or the error message, depending on whether the text
  // parses. A prefix length with a leading zero, such as 08, is refused as malformed and not read
  // as 8.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"198.18.0.1/16", "198.18.0.1/16"},
      {"::/0", "::/0"},
      {"fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1/126"},
      {"10.0.0.0/33", "ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/08", "ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/", "ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"fe80::1%eth0/64", "ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::Parse(c.text);
    EXPECT_EQ(p ? p->String() : p.error().Message(), c.want);
  }
  auto p = IpPrefix::Parse("10.1.2.3/12");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*IpAddr::Parse("10.15.0.1")));
  EXPECT_FALSE(p->Contains(*IpAddr::Parse("10.16.0.1")));
  // An IPv4 address written in its IPv6-mapped form does not match an IPv4 prefix, even when the
  // embedded address lies within it.
  EXPECT_FALSE(p->Contains(*IpAddr::Parse("::ffff:10.1.2.3")));
}

TEST(StructureText, FoldingBase64AndReals) {
  EXPECT_TRUE(text::EqualFold("Skip-Cert", "sKIP-cERT"));
  EXPECT_TRUE(text::EqualFold("ÄÖ-Σ", "äö-σ"));
  EXPECT_TRUE(text::EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(text::EqualFold("ab", "abc"));
  // Neither byte is valid UTF-8. Decoding both to the same replacement character would make them
  // look equal, so different bad bytes have to stay different.
  EXPECT_FALSE(text::EqualFold("\xff", "\xfe"));
  for (const char* s : {"", "Zg==", "Zm8=", "Zm9v", "aGVsbG8gd29ybGQ="}) {
    auto bytes = text::DecodeBase64(s);
    ASSERT_TRUE(bytes) << s;
    EXPECT_EQ(text::EncodeBase64(bytes->data(), bytes->size()), s);
  }
  // Padding must be exact: missing, short and surplus "=" are refused, as is a symbol outside the
  // alphabet.
  for (const char* s : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm$v"}) EXPECT_FALSE(text::DecodeBase64(s)) << s;
  EXPECT_EQ(text::FormatRealE(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(text::FormatRealE(1e100), "1E+100");
  // Hexadecimal real: 0x1.8 is 1.5, and p1 multiplies it by 2, giving 3.
  EXPECT_EQ(*text::ParseReal("0x1.8p1", 64), 3.0);
  EXPECT_TRUE(std::isinf(*text::ParseReal("-Infinity", 64)));
  // The bit width sets the range: 1e40 fits a double but exceeds the largest float, about 3.4e38.
  // Overflow is an error, whereas the underflow on the next line quietly becomes zero.
  EXPECT_FALSE(text::ParseReal("1e40", 32));
  EXPECT_EQ(*text::ParseReal("1e-400", 64), 0.0);
}

// ---------------------------------------------------------------------------
// The YAML reader

TEST(StructureYAML, PlainScalarResolution) {
  // Each number takes the first type that can hold it. 9223372036854775808 is one past the int64_t
  // maximum and becomes uint64_t; twenty nines exceed that too and become a double. 089 is not
  // valid octal, so it ends up as the real 89. Numbers that overflow as reals or as hexadecimal
  // stay text, and so do "yes" and "on".
  const struct {
    const char* text;
    Value want;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"Null", Value()},
      {"true", true},
      {"FALSE", false},
      {"yes", "yes"},
      {"on", "on"},
      {"42", int64_t{42}},
      {"-42", int64_t{-42}},
      {"+7", int64_t{7}},
      {"0x1F", int64_t{31}},
      {"0o17", int64_t{15}},
      {"017", int64_t{15}},
      {"0b11", int64_t{3}},
      {"1_000", int64_t{1000}},
      {"9223372036854775808", uint64_t{9223372036854775808u}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"99999999999999999999", 1e20},
      {"0xFFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFFF"},
      {"089", 89.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"-.inf", -std::numeric_limits<double>::infinity()},
      {"1e999", "1e999"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"12:30", "12:30"},
      {"<<", "<<"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainScalar(c.text), c.want) << c.text;
  // NaN compares unequal to itself, so it cannot be a row in the equality table above.
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".NaN").AsFloat()));
}

TEST(StructureYAML, DocumentsAnchorsAndMerges) {
  auto doc = ReadYAML(R"(
b: 1
a: "2"
c: '0x10'
d: !!str 7
e: !!int "0x10"
f: |
  text
base: &base {x: 1, y: 2}
list: &l [1, 2]
alias: *l
merged:
  <<: *base
  y: 3
  z: 4
multi:
  <<: [{p: 1}, {p: 2, q: 2}]
dup: 1
dup: 2
)");
  ASSERT_TRUE(doc) << doc.error().Message();
  // m refers into the parsed document, so doc has to outlive every lookup below.
  const Map& m = doc->AsMap();
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(KeyText(e.key));
  // Keys keep document order, and the repeated "dup" appears once.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d", "e", "f", "base", "list", "alias", "merged", "multi", "dup"}));
  EXPECT_EQ(*m.Find("b"), Value(int64_t{1}));
  EXPECT_EQ(*m.Find("a"), Value("2"));
  EXPECT_EQ(*m.Find("c"), Value("0x10"));
  EXPECT_EQ(*m.Find("d"), Value("7"));
  EXPECT_EQ(*m.Find("e"), Value(int64_t{16}));
  EXPECT_EQ(*m.Find("f"), Value("text\n"));
  EXPECT_EQ(*m.Find("alias"), Value(L({int64_t{1}, int64_t{2}})));
  // A key written in the mapping itself beats a merged one, even though the merge line stands
  // first: y is 3 and not the 2 from base.
  EXPECT_EQ(*m.Find("merged"), Value(M({{"x", int64_t{1}}, {"y", int64_t{3}}, {"z", int64_t{4}}})));
  // When several mappings are merged, the earlier one wins, so p stays 1 and the second
  // contributes only q. Plain duplicate keys work the other way round: the later "dup" replaces
  // the earlier.
  EXPECT_EQ(*m.Find("multi"), Value(M({{"p", int64_t{1}}, {"q", int64_t{2}}})));
  EXPECT_EQ(*m.Find("dup"), Value(int64_t{2}));

  // JSON text reads as YAML, and only the first document counts.
  auto json = ReadYAML(R"({"k": [1, 2.5, "x", null, true], "o": {"n": -1}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Value(M({{"k", L({int64_t{1}, 2.5, "x", Value(), true})}, {"o", M({{"n", int64_t{-1}}})}})));
  EXPECT_EQ(*ReadYAML("a: 1\n---\na: 2\n"), Value(M({{"a", int64_t{1}}})));
  EXPECT_EQ(*ReadYAML(""), Value());
  EXPECT_EQ(*ReadYAML("# only a comment\n"), Value());
}

TEST(StructureYAML, BadDocuments) {
  // want is only the beginning of the message. That fixes the line number and the library's own
  // wording while leaving the rest of the parser's text open.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: [1, 2\nb: 3\n", "yaml: line "},
      {"a: *missing\n", "yaml: line 1: "},
      {"a: b: c\n", "yaml: line 1: "},
      {"a: !!int x\n", "yaml: line 1: cannot decode !!int `x`"},
      {"m:\n  <<: 5\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : cases) {
    auto r = ReadYAML(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match only at the start of the string, which makes this a
    // starts-with test.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  // Aliases that multiply: refused instead of growing without bound.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 has ten items and each later list names the one before it ten times, so a8 would expand to
  // 10 to the power of 9 items from a few hundred bytes of text.
  for (int i = 1; i < 9; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    laughs += "]\n";
  }
  auto r = ReadYAML(laughs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("excessive aliasing"), std::string::npos);
  // Deep nesting is bounded by the parser.
  EXPECT_FALSE(ReadYAML(std::string(100000, '[')));
}

TEST(StructureYAML, WriteReadsBack) {
  // Chosen for values that plain output would change: "true", "12", "<<" and "a: b" must be quoted
  // to return as text, the largest uint64_t must not lose its sign or precision, and the empty
  // list and map must not collapse into null.
  const Value v(M({{"t", "true"}, {"n", "12"}, {"s", "plain"}, {"f", 100.0}, {"i", int64_t{-3}},
                   {"u", uint64_t{18446744073709551615u}}, {"z", Value()}, {"l", L({})}, {"m", M({})},
                   {"nested", M({{"k", L({"a", int64_t{1}})}})}, {"<<", "merge-looking"}, {"colon", "a: b"}}));
  auto back = ReadYAML(WriteYAML(v));
  ASSERT_TRUE(back) << WriteYAML(v);
  EXPECT_EQ(*back, v) << WriteYAML(v);
}

TEST(StructureJSON, ValueRoundTrip) {
  const Value v(M({{"b", int64_t{1}}, {"a", L({true, Value(), 1.5, "<&>"})}, {"u", uint64_t{18446744073709551615u}}}));
  EXPECT_EQ(json::Write(ToJSON(v)), R"({"b":1,"a":[true,null,1.5,"\u003c\u0026\u003e"],"u":18446744073709551615})");
  auto back = ParseJSON(json::Write(ToJSON(v)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Six characters are enough to show that "a" has moved in front of "b" once the keys are sorted.
  EXPECT_EQ(json::Write(ToJSON(SortedKeys(v))).substr(0, 6), R"({"a":[)");
  EXPECT_FALSE(ParseJSON("{"));
}

}  // namespace
}  // namespace krav::structure
