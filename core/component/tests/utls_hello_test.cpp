// The browser-imitating ClientHello: every fingerprint's bytes read back
// with a reader of the test's own and held against the shape data; the
// fingerprint lookup and its log lines; the randomized generator; the two
// ClientHello edits and the retry rebuild.
#include "common/json.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/randomized.hpp"
#include "component/utls/shapes.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace krav::component::utls {
namespace {

namespace bj = boost::json;

// ---- an independent reader of ClientHello bytes ----------------------------

struct Reader {
  // A view, not a copy: the bytes must outlive the reader.
  std::span<const uint8_t> b;
  size_t i = 0;
  // Once false it stays false, so a caller can make many reads and check once at the end.
  bool ok = true;
  // i never passes b.size(), because each read moves it only after this check; the subtraction
  // therefore cannot wrap. After one failure every later read fails too, even one that would fit.
  bool Need(size_t n) {
    if (b.size() - i < n) ok = false;
    return ok;
  }
  // A failed read gives 0, which looks like a real zero; only ok tells them apart.
  uint32_t U8() { return Need(1) ? b[i++] : 0; }
  uint32_t U16() {
    if (!Need(2)) return 0;
    uint32_t v = (uint32_t{b[i]} << 8) | b[i + 1];
    i += 2;
    return v;
  }
  uint32_t U24() {
    if (!Need(3)) return 0;
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    i += 3;
    return v;
  }
  // Gives an empty vector and leaves i in place when fewer than n bytes remain. Calls such as
  // Bytes(U8()) read the length first and then that many bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    if (!Need(n)) return {};
    std::vector<uint8_t> v(b.begin() + i, b.begin() + i + n);
    i += n;
    return v;
  }
  // True only if every read fitted and no byte is left, so trailing bytes count as an error.
  bool Done() const { return ok && i == b.size(); }
};

// The body excludes the 4-byte type and length header, which size sums have to add back.
struct ParsedExt {
  uint16_t type;
  std::vector<uint8_t> body;
};

// Owns copies of all fields, so it stays valid after the marshalled bytes are gone. Extensions and
// suites keep their wire order.
struct ParsedHello {
  size_t total = 0;
  uint16_t legacyVersion = 0;
  std::vector<uint8_t> random, sessionId, compression;
  std::vector<uint16_t> suites;
  std::vector<ParsedExt> exts;
  // Finds the first extension of this type, or null. The pointer goes into exts and is good only
  // while that vector is unchanged.
  const ParsedExt* Ext(uint16_t type) const {
    for (const auto& e : exts)
      if (e.type == type) return &e;
    return nullptr;
  }
};

// Accepts exactly one ClientHello message without a record header. Each length must agree with the
// bytes present; on false, h may be partly filled.
bool ReadHello(std::span<const uint8_t> msg, ParsedHello& h) {
  Reader r{msg};
  if (r.U8() != 1) return false;
  // The 24-bit length excludes its own 4-byte header. For input under 4 bytes U24 gives 0 and the
  // subtraction wraps to a huge value, so the two differ and the input is refused.
  if (r.U24() != msg.size() - 4) return false;
  h.total = msg.size();
  h.legacyVersion = static_cast<uint16_t>(r.U16());
  h.random = r.Bytes(32);
  h.sessionId = r.Bytes(r.U8());
  size_t n = r.U16();
  // Suites are 2 bytes each, so an odd length is malformed.
  if (n % 2 != 0) return false;
  for (size_t k = 0; k < n / 2; ++k) h.suites.push_back(static_cast<uint16_t>(r.U16()));
  h.compression = r.Bytes(r.U8());
  size_t extLen = r.U16();
  // The r.ok test covers all the reads above, and the extensions block must reach exactly to the
  // end of the message.
  if (!r.ok || extLen != msg.size() - r.i) return false;
  // r.ok is part of the condition because a failed read does not move i; without it a truncated
  // extension would loop forever.
  while (r.ok && r.i < msg.size()) {
    ParsedExt e;
    e.type = static_cast<uint16_t>(r.U16());
    e.body = r.Bytes(r.U16());
    h.exts.push_back(std::move(e));
  }
  return r.Done();
}

// Rounds an odd byte count down. The byte left over then fails the callers' Done() check.
std::vector<uint16_t> U16s(Reader& r, size_t bytes) {
  std::vector<uint16_t> v;
  for (size_t k = 0; k < bytes / 2; ++k) v.push_back(static_cast<uint16_t>(r.U16()));
  return v;
}

// A 2-byte-length list of 2-byte values, all of the body.
std::vector<uint16_t> ListU16(const std::vector<uint8_t>& body) {
  Reader r{body};
  auto v = U16s(r, r.U16());
  EXPECT_TRUE(r.Done());
  return v;
}
// The same list with a 1-byte length, as supported_versions and compress_certificate use. The
// length counts bytes, not values: two versions give 4.
std::vector<uint16_t> ListU8LenU16(const std::vector<uint8_t>& body) {
  Reader r{body};
  auto v = U16s(r, r.U8());
  EXPECT_TRUE(r.Done());
  return v;
}
// One length byte and then single-byte values, the form of ec_point_formats and
// psk_key_exchange_modes.
std::vector<uint8_t> ListU8(const std::vector<uint8_t>& body) {
  Reader r{body};
  auto v = r.Bytes(r.U8());
  EXPECT_TRUE(r.Done());
  return v;
}
// Reads the ALPN form: a 2-byte total, then names that each have a 1-byte length. "h2" and
// "http/1.1" give a total of 3 + 9 = 12.
std::vector<std::string> Protocols(const std::vector<uint8_t>& body) {
  Reader r{body};
  size_t n = r.U16();
  std::vector<std::string> out;
  size_t end = r.i + n;
  while (r.ok && r.i < end) {
    auto p = r.Bytes(r.U8());
    out.emplace_back(p.begin(), p.end());
  }
  EXPECT_TRUE(r.Done());
  return out;
}
// Gives the (group, key) pairs of a client key_share in wire order, GREASE entries included.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Shares(const std::vector<uint8_t>& body) {
  Reader r{body};
  size_t n = r.U16();
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  size_t end = r.i + n;
  while (r.ok && r.i < end) {
    uint16_t g = static_cast<uint16_t>(r.U16());
    out.emplace_back(g, r.Bytes(r.U16()));
  }
  EXPECT_TRUE(r.Done());
  return out;
}

// True for the 16 values 0x0A0A, 0x1A1A up to 0xFAFA: both low nibbles are A and both bytes are
// equal. 0x1A2A passes the mask but fails the byte comparison. Kept separate from the library's
// IsGrease, so that an error there cannot hide itself.
bool Grease(uint32_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

// ---- the shape data ----------------------------------------------------------

const bj::object& ShapeData(const std::string& name) {
  // Parsed once and kept for the life of the process, so the references and pointers taken into it
  // stay valid. An unknown shape name throws from at().
  static const bj::value doc = json::Parse(ShapesJson()).value();
  return doc.as_object().at("shapes").as_object().at(name).as_object();
}
const bj::object& Common() {
  static const bj::value doc = json::Parse(ShapesJson()).value();
  return doc.as_object().at("common").as_object();
}

bool IsGreaseMark(const bj::value& v) { return v.is_string() && v.as_string() == "GREASE"; }
int64_t Num(const bj::value& v) { return v.to_number<int64_t>(); }

// Checks a list of values against the data's list, GREASE marks included;
// gives the GREASE value seen (0 when none).
uint16_t ExpectList(const std::vector<uint16_t>& got, const bj::array& want, const std::string& what) {
  // A list with several GREASE marks gives the last one's value.
  uint16_t grease = 0;
  EXPECT_EQ(got.size(), want.size()) << what;
  // EXPECT_EQ above does not stop the test, so the loop stays within the shorter list.
  for (size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
    if (IsGreaseMark(want[k])) {
      EXPECT_TRUE(Grease(got[k])) << what << " index " << k;
      grease = got[k];
    } else {
      EXPECT_EQ(got[k], Num(want[k])) << what << " index " << k;
    }
  }
  return grease;
}

// Maps a fingerprint name to its key in the shape data. Two names are aliases of another's shape;
// a new alias must be added here, or ShapeData throws for it.
std::string ShapeOf(const std::string& fingerprint) {
  if (fingerprint == "firefox120") return "firefox";
  if (fingerprint == "safari16") return "safari";
  return fingerprint;
}

// Extension types that must not appear in a hello that offers at most TLS 1.2. Both the shape
// check and the version cap test use this list.
const std::set<uint16_t> kTLS13Only = {43, 51, 45, 41, 42, 44, 34, 27, 17513, 17613, 65037};

// A failed lookup is recorded as a test failure, but the caller still gets fp and goes on.
HelloFingerprint Fp(const std::string& name) {
  HelloFingerprint fp;
  EXPECT_TRUE(GetFingerprint(name, fp)) << name;
  return fp;
}

// Goes through the marshalled bytes and not the struct, so what is tested is what would be sent.
ParsedHello Parse(const HandshakeState& st) {
  ParsedHello h;
  auto bytes = st.Hello.Marshal();
  EXPECT_TRUE(ReadHello(bytes, h));
  return h;
}

// Every fingerprint built from its shape: three fresh hellos each.
void CheckAgainstShape(const std::string& fpName, const std::string& host) {
  SCOPED_TRACE(fpName);
  const auto& shape = ShapeData(ShapeOf(fpName));
  HelloParams params;
  // The other parameters keep their defaults. The server_name check below compares with the
  // literal "example.com", so host must be that name.
  params.ServerName = host;
  auto built = BuildHandshakeState(Fp(fpName), params);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const HandshakeState& st = built.value();
  ParsedHello h = Parse(st);

  // The record version is no part of the message bytes and has to be read from the state.
  EXPECT_EQ(st.Hello.RecordVersion, Num(shape.at("record_version")));
  EXPECT_EQ(h.legacyVersion, Num(shape.at("legacy_version")));
  EXPECT_EQ(h.sessionId.size(), size_t(Num(shape.at("session_id_len"))));
  EXPECT_EQ(h.compression, std::vector<uint8_t>{0});
  ExpectList(h.suites, shape.at("cipher_suites").as_array(), "cipher_suites");

  // The expected extension list: the data's, without pre_shared_key (a fresh
  // hello resumes nothing) and with padding only where the rule wants it.
  std::vector<const bj::object*> want;
  // want keeps pointers into the static document, and its order is the order the hello is checked
  // against.
  for (const auto& e : shape.at("extensions").as_array())
    if (e.as_object().at("name").as_string() != "pre_shared_key") want.push_back(&e.as_object());

  const bool hasPaddingRule = std::any_of(want.begin(), want.end(), [](const bj::object* e) {
    return e->at("name").as_string() == "padding";
  });
  // A padding extension costs its 4-byte header plus its body. Taking both off gives the length
  // the padding rule was applied to.
  size_t paddingSize = 0;
  if (const ParsedExt* p = h.Ext(21)) paddingSize = 4 + p->body.size();
  const size_t unpadded = h.total - paddingSize;
  // Only lengths from 256 to 511 are padded.
  bool wantPadding = hasPaddingRule && unpadded > 255 && unpadded < 512;
  if (hasPaddingRule && !wantPadding)
    want.erase(std::remove_if(want.begin(), want.end(),
                              [](const bj::object* e) { return e->at("name").as_string() == "padding"; }),
               want.end());
  // Must stop the check on a mismatch: the position loop below indexes h.exts by positions in
  // want.
  ASSERT_EQ(h.exts.size(), want.size());
  if (wantPadding) {
    // For 400 unpadded bytes p is 112, so the body has 108 and the total is 512. For 508 p is only
    // 4, too little for header and body: one body byte is sent and the total is 513, which is why
    // 512 is expected only from p >= 5.
    size_t p = 512 - unpadded;
    EXPECT_EQ(h.Ext(21)->body.size(), p >= 5 ? p - 4 : 1);
    EXPECT_TRUE(std::all_of(h.Ext(21)->body.begin(), h.Ext(21)->body.end(), [](uint8_t b) { return b == 0; }));
    if (p >= 5) {
      EXPECT_EQ(h.total, 512u);
    }
  }

  const bool shuffled = shape.at("shuffle").as_object().at("enabled").as_bool();
  // Positions: GREASE slots and (for shuffled shapes) padding stay where the
  // data puts them; everything else matches by position or, shuffled, as a set.
  std::multiset<uint16_t> wantMovable, gotMovable;
  // They stay 0, which is not a GREASE value, if the data has no such slot; the check after the
  // loop then fails for shapes that should have both.
  uint16_t slot1 = 0, slot2 = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    const bj::object& w = *want[k];
    const ParsedExt& g = h.exts[k];
    // In the data a string in place of a type number marks a GREASE slot.
    const bool fixed = w.at("type").is_string() || w.at("name").as_string() == "padding";
    if (w.at("type").is_string()) {
      EXPECT_TRUE(Grease(g.type)) << "extension " << k;
      // The two GREASE extensions differ in their bodies: slot 1 is empty and the other holds one
      // zero byte.
      if (Num(w.at("slot")) == 1) {
        slot1 = g.type;
        EXPECT_TRUE(g.body.empty());
      } else {
        slot2 = g.type;
        EXPECT_EQ(g.body, std::vector<uint8_t>{0});
      }
      continue;
    }
    // Multisets are used so that an extension sent twice in place of a missing one is noticed.
    if (shuffled && !fixed) {
      wantMovable.insert(static_cast<uint16_t>(Num(w.at("type"))));
      gotMovable.insert(g.type);
    } else {
      EXPECT_EQ(g.type, Num(w.at("type"))) << "extension " << k;
    }
  }
  if (shuffled) {
    EXPECT_EQ(gotMovable, wantMovable);
  }
  // The two values must differ, because a ClientHello may not carry the same extension type twice.
  if (!shape.at("grease_positions").is_null()) {
    EXPECT_TRUE(Grease(slot1) && Grease(slot2));
    EXPECT_NE(slot1, slot2);
  } else {
    for (const auto& e : h.exts) EXPECT_FALSE(Grease(e.type));
  }

  // The parameters of every extension, wherever it sits.
  uint16_t groupsGrease = 0, shareGrease = 0;
  // This second pass finds extensions by type, so it works for shuffled shapes as well. GREASE
  // entries are skipped, as their bodies were checked above.
  for (const bj::object* wp : want) {
    const bj::object& w = *wp;
    if (w.at("type").is_string()) continue;
    const std::string name(w.at("name").as_string());
    SCOPED_TRACE(name);
    const uint16_t type = static_cast<uint16_t>(Num(w.at("type")));
    const ParsedExt* g = h.Ext(type);
    ASSERT_NE(g, nullptr);
    if (name == "server_name") {
      Reader r{g->body};
      // The list length counts everything after its own 2 bytes; the next byte, 0, is the
      // host_name type.
      EXPECT_EQ(r.U16(), g->body.size() - 2);
      EXPECT_EQ(r.U8(), 0u);
      auto n = r.Bytes(r.U16());
      EXPECT_EQ(std::string(n.begin(), n.end()), "example.com");
      EXPECT_TRUE(r.Done());
    } else if (name == "supported_groups") {
      groupsGrease = ExpectList(ListU16(g->body), w.at("groups").as_array(), name);
    } else if (name == "signature_algorithms" || name == "delegated_credentials") {
      ExpectList(ListU16(g->body), w.at("schemes").as_array(), name);
    } else if (name == "ec_point_formats" || name == "psk_key_exchange_modes") {
      auto got = ListU8(g->body);
      // The two extensions have the same wire form and differ only in the data key that holds
      // their values.
      const auto& list = w.at(name == "ec_point_formats" ? "formats" : "modes").as_array();
      ASSERT_EQ(got.size(), list.size());
      for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], Num(list[k]));
    } else if (name == "supported_versions") {
      uint16_t gv = ExpectList(ListU8LenU16(g->body), w.at("versions").as_array(), name);
      // ExpectList gives 0 for a list without GREASE, so the value is tested only where the data
      // starts with a mark.
      if (IsGreaseMark(w.at("versions").as_array()[0])) {
        EXPECT_TRUE(Grease(gv));
      }
    } else if (name == "compress_certificate") {
      ExpectList(ListU8LenU16(g->body), w.at("algorithms").as_array(), name);
    } else if (name == "alpn" || name == "application_settings") {
      std::vector<std::string> wantProtos;
      for (const auto& p : w.at("protocols").as_array()) wantProtos.emplace_back(p.as_string());
      EXPECT_EQ(Protocols(g->body), wantProtos);
    } else if (name == "status_request") {
      // Status type 1 (OCSP), then two empty 2-byte-length fields, for responder ids and request
      // extensions.
      EXPECT_EQ(g->body, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    } else if (name == "record_size_limit") {
      Reader r{g->body};
      EXPECT_EQ(r.U16(), Num(w.at("limit")));
      EXPECT_TRUE(r.Done());
    } else if (name == "key_share") {
      auto got = Shares(g->body);
      const auto& list = w.at("shares").as_array();
      ASSERT_EQ(got.size(), list.size());
      // Indexes st.KeyShares separately from k, since the GREASE share on the wire has no private
      // key in the state. With a GREASE share first, wire share 1 is KeyShares[0].
      size_t priv = 0;
      for (size_t k = 0; k < got.size(); ++k) {
        const auto& ws = list[k].as_object();
        EXPECT_EQ(got[k].second.size(), size_t(Num(ws.at("len"))));
        if (IsGreaseMark(ws.at("group"))) {
          EXPECT_TRUE(Grease(got[k].first));
          // Servers ignore this share, so one filler byte is enough.
          EXPECT_EQ(got[k].second, std::vector<uint8_t>{0});
          shareGrease = got[k].first;
          continue;
        }
        const uint16_t group = static_cast<uint16_t>(Num(ws.at("group")));
        EXPECT_EQ(got[k].first, group);
        // The size table of the common rules agrees.
        EXPECT_EQ(Num(Common().at("key_share_lengths").as_object().at(std::to_string(group))),
                  int64_t(got[k].second.size()));
        // Stops before KeyShares is read past its end.
        ASSERT_LT(priv, st.KeyShares.size());
        EXPECT_EQ(st.KeyShares[priv].Group, group);
        // The public half kept in the state must be the one sent, or the key agreement would fail
        // later.
        EXPECT_EQ(st.KeyShares[priv].Public, got[k].second);
        ++priv;
      }
      // No private key may be left without a share on the wire.
      EXPECT_EQ(priv, st.KeyShares.size());
    } else if (name == "encrypted_client_hello") {
      Reader r{g->body};
      EXPECT_EQ(r.U8(), Num(w.at("client_hello_type")));
      EXPECT_EQ(r.U16(), Num(w.at("kdf_id")));
      const uint32_t aead = r.U16();
      const auto& aeads = w.at("aead_id_choices").as_array();
      // The AEAD and the payload length may vary between hellos, so each only has to be one of the
      // listed choices.
      EXPECT_TRUE(std::any_of(aeads.begin(), aeads.end(), [&](const bj::value& a) { return Num(a) == aead; }));
      r.U8();  // config id
      EXPECT_EQ(r.Bytes(r.U16()).size(), size_t(Num(w.at("enc_len"))));
      // The size is taken from bytes actually read; a length that overruns the body gives 0 here
      // and also fails Done().
      const size_t payload = r.Bytes(r.U16()).size();
      const auto& lens = w.at("payload_len_choices").as_array();
      EXPECT_TRUE(std::any_of(lens.begin(), lens.end(), [&](const bj::value& l) { return size_t(Num(l)) == payload; }))
          << payload;
      EXPECT_TRUE(r.Done());
    } else if (name == "padding") {
      // checked above
    } else {
      // Any other extension has a constant body, listed byte by byte in the data. A new extension
      // with varying content needs a branch of its own above.
      std::vector<uint8_t> data;
      for (const auto& d : w.at("data").as_array()) data.push_back(static_cast<uint8_t>(Num(d)));
      EXPECT_EQ(g->body, data);
    }
  }
  // One GREASE value for supported_groups and key_share.
  if (shareGrease != 0) {
    EXPECT_EQ(shareGrease, groupsGrease);
  }

  // TLS 1.3 suites have 0x13 as their high byte, for example 0x1301; a shape without TLS 1.3 may
  // hold neither those nor any key share.
  if (!shape.at("summary").as_object().at("tls13").as_bool()) {
    for (const auto& e : h.exts) EXPECT_FALSE(kTLS13Only.count(e.type)) << e.type;
    for (auto c : h.suites) EXPECT_NE(c >> 8, 0x13) << c;
    EXPECT_TRUE(st.KeyShares.empty());
  }
}

TEST(UtlsHello, EveryFingerprintFollowsItsShape) {
  for (const auto& name : FingerprintNames()) {
    // These two have no entry of their own in the shape data; they have separate tests below.
    if (name == "random" || name == "randomized") continue;
    for (int round = 0; round < 3; ++round) CheckAgainstShape(name, "example.com");
  }
}

// Each shape must be reachable through some name, aliases resolved first. The fixed count makes
// this test fail when a name is added or removed, so the tables here get updated too.
TEST(UtlsHello, NamesCoverEveryShape) {
  std::set<std::string> covered;
  for (const auto& name : FingerprintNames())
    if (name != "random" && name != "randomized") covered.insert(ShapeOf(name));
  for (const auto& s : Shapes()) EXPECT_TRUE(covered.count(s.Name)) << s.Name;
  EXPECT_EQ(FingerprintNames().size(), 18u);
}

// The order is compared over 20 hellos. A single pair could by chance come out the same, while one
// difference among 20 is enough.
TEST(UtlsHello, ShuffledShapesChangeOrderKeepingFixedSlots) {
  std::set<std::vector<uint16_t>> orders;
  for (int k = 0; k < 20; ++k) {
    auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
    ASSERT_TRUE(st.ok());
    std::vector<uint16_t> order;
    // GREASE values are mapped to one number, since they vary by themselves and would make equal
    // orders look different.
    for (const auto& e : st.value().Hello.Extensions) order.push_back(IsGrease(e.Type) ? 0x0A0A : e.Type);
    EXPECT_EQ(order.front(), 0x0A0A);
    EXPECT_EQ(order.back(), 0x0A0A);
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
  // Unshuffled shapes keep one order.
  std::set<std::vector<uint16_t>> fixed;
  // edge stands for the unshuffled shapes: five hellos must give one single order.
  for (int k = 0; k < 5; ++k) {
    auto st = BuildHandshakeState(Fp("edge"), HelloParams{"example.com", {}, 0x0304});
    ASSERT_TRUE(st.ok());
    std::vector<uint16_t> order;
    for (const auto& e : st.value().Hello.Extensions) order.push_back(IsGrease(e.Type) ? 0x0A0A : e.Type);
    fixed.insert(order);
  }
  EXPECT_EQ(fixed.size(), 1u);
}

// Random, session id and key share must be made anew for each call, though both hellos come from
// the same shape.
TEST(UtlsHello, FreshRandomsPerConnection) {
  auto a = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  auto b = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value().Hello.Random, b.value().Hello.Random);
  EXPECT_NE(a.value().Hello.SessionId, b.value().Hello.SessionId);
  EXPECT_NE(a.value().KeyShares[0].Public, b.value().KeyShares[0].Public);
}

TEST(UtlsHello, PrivateSharesMatchTheirPublicHalves) {
  auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(st.ok());
  // The GREASE share is not counted: KeyShares holds the hybrid share first and then the X25519
  // one.
  ASSERT_EQ(st.value().KeyShares.size(), 2u);
  const auto& hybrid = st.value().KeyShares[0];
  const auto& x = st.value().KeyShares[1];
  ASSERT_EQ(x.Group, kGroupX25519);
  // Computes the public key again from the stored private key and compares it with the one sent.
  auto pub = tls::X25519PublicKey(x.Private);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(std::vector<uint8_t>(pub.value().begin(), pub.value().end()), x.Public);

  ASSERT_EQ(hybrid.Group, kGroupX25519MLKEM768);
  // The hybrid private key is one buffer, the ML-KEM decapsulation key followed by the 32-byte
  // X25519 key. The two copies below split it at that point.
  ASSERT_EQ(hybrid.Private.size(), tls::mlkem768::kDecapsulationKeySize + 32);
  tls::X25519MLKEM768ClientKey key;
  std::copy_n(hybrid.Private.begin(), key.mlkemKey.size(), key.mlkemKey.begin());
  std::copy_n(hybrid.Private.begin() + key.mlkemKey.size(), 32, key.x25519Private.begin());
  key.share = hybrid.Public;
  // Plays the server's part. Equal secrets on both sides show that the stored private halves
  // belong to the public share.
  auto server = tls::X25519MLKEM768Encapsulate(hybrid.Public);
  ASSERT_TRUE(server.ok());
  auto secret = tls::X25519MLKEM768Decapsulate(key, server.value().share);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret.value(), server.value().sharedSecret);

  // P-256 keeps a 32-byte scalar next to its 65-byte point.
  auto p = GenerateKeyShare(kGroupP256);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().Public.size(), 65u);
  EXPECT_EQ(p.value().Private.size(), 32u);
  // A group for which no key can be made must give an error and not an empty share.
  EXPECT_FALSE(GenerateKeyShare(0x0100).ok());
}

// server_name may carry only a DNS name without a trailing dot. IP literals and an empty host
// therefore send no extension at all.
TEST(UtlsHello, ServerNameRules) {
  struct Case {
    std::string host;
    std::string sent;  // "" = no extension
  } cases[] = {{"example.com", "example.com"}, {"example.com.", "example.com"}, {"127.0.0.1", ""},
               {"::1", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto st = BuildHandshakeState(Fp("firefox"), HelloParams{c.host, {}, 0x0304});
    ASSERT_TRUE(st.ok());
    const Extension* e = st.value().Hello.Find(kExtServerName);
    if (c.sent.empty()) {
      EXPECT_EQ(e, nullptr) << c.host;
      continue;
    }
    ASSERT_NE(e, nullptr);
    // Skips the list length (2), name type (1) and name length (2) before the host bytes.
    EXPECT_EQ(std::string(e->Data.begin() + 5, e->Data.end()), c.sent);
  }
}

// The chrome shape offers TLS 1.3, but a cap of 0x0303 must remove its suites, extensions and key
// shares together. ALPN is not tied to TLS 1.3 and stays.
TEST(UtlsHello, MaxVersionTLS12DropsTLS13Parts) {
  auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0303});
  ASSERT_TRUE(st.ok());
  ParsedHello h = Parse(st.value());
  for (const auto& e : h.exts) EXPECT_FALSE(kTLS13Only.count(e.type)) << e.type;
  for (auto c : h.suites) EXPECT_NE(c >> 8, 0x13);
  EXPECT_TRUE(st.value().KeyShares.empty());
  EXPECT_NE(h.Ext(kExtALPN), nullptr);
}

TEST(UtlsHello, PaddingRule) {
  // L is the message length without padding; the table gives the padding body.
  struct Case {
    size_t l;
    int body;  // -1: no padding extension
  } cases[] = {{200, -1}, {255, -1}, {256, 252}, {400, 108}, {507, 1}, {508, 1}, {511, 1}, {512, -1}, {700, -1}};
  // The values sit on the edges of the rule. 255 and 512 get no padding; 256 gets 252 + 4 bytes
  // and reaches 512; 507 just fits with one body byte; 508 and 511 also get one byte and end at
  // 513 and 516.
  for (const auto& c : cases) {
    ClientHelloMsg m;
    m.SessionId.clear();
    m.CipherSuites = {0x1301};
    // Header, version, random, empty session id, one suite, one compression
    // method, the extensions length and the one extension's header.
    const size_t fixedLen = 4 + 2 + 32 + 1 + 2 + 2 + 1 + 1 + 2 + 4;
    // fixedLen adds up to 51. A smaller target would wrap the unsigned subtraction below; for 200
    // the filler body has 149 bytes.
    ASSERT_GE(c.l, fixedLen);
    m.Extensions.push_back({kExtSCT, std::vector<uint8_t>(c.l - fixedLen, 7)});
    // Added empty: Marshal fills the body or leaves the extension out, depending on the length of
    // the rest.
    m.Extensions.push_back({kExtPadding, {}});
    ParsedHello h;
    auto bytes = m.Marshal();
    ASSERT_TRUE(ReadHello(bytes, h)) << c.l;
    const ParsedExt* p = h.Ext(kExtPadding);
    if (c.body < 0) {
      EXPECT_EQ(p, nullptr) << c.l;
      EXPECT_EQ(h.total, c.l);
    } else {
      ASSERT_NE(p, nullptr) << c.l;
      EXPECT_EQ(p->body.size(), size_t(c.body)) << c.l;
      EXPECT_EQ(h.total, c.l + 4 + c.body);
    }
  }
}

// ---- fingerprint lookup ---------------------------------------------------

TEST(UtlsFingerprint, Table) {
  // Pins the client and version that each name resolves to. "random" is not in the table because
  // its result differs between processes.
  struct Row {
    const char* name;
    const char* client;
    const char* version;
  } rows[] = {{"chrome", "Chrome", "133"},
              {"firefox", "Firefox", "120"},
              {"safari", "Safari", "16.0"},
              {"ios", "iOS", "14"},
              {"android", "Android", "11"},
              {"edge", "Edge", "85"},
              {"360", "360Browser", "7.5"},
              {"qq", "QQBrowser", "11.1"},
              {"chrome120", "Chrome", "120"},
              {"firefox120", "Firefox", "120"},
              {"safari16", "Safari", "16.0"},
              {"chrome_psk", "Chrome", "100_PSK"},
              {"chrome_psk_shuffle", "Chrome", "106"},
              {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
              {"chrome_pq", "Chrome", "115_PQ"},
              {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
              {"randomized", "Randomized", "0"}};
  // Must exist before the lookups, whose log lines it collects.
  testsupport::LogCapture logs;
  for (const auto& r : rows) {
    HelloFingerprint fp;
    ASSERT_TRUE(GetFingerprint(r.name, fp)) << r.name;
    EXPECT_EQ(fp.Client, r.client);
    EXPECT_EQ(fp.Version, r.version);
    EXPECT_FALSE(fp.Empty());
    if (std::string_view(r.name) != "randomized") {
      EXPECT_EQ(logs.Count(std::string("use specified fingerprint:") + r.client, log::LogLevel::DEBUG), 1) << r.name;
    }
    // Without clearing, names with the same client, such as chrome and chrome120, would add up and
    // break the expected count of 1.
    logs.Clear();
  }
}

TEST(UtlsFingerprint, NoneAndEmptyAreSilent) {
  testsupport::LogCapture logs;
  for (const char* name : {"", "none"}) {
    HelloFingerprint fp;
    // A leftover value shows that a refused lookup resets the output and does not just return
    // false.
    fp.Client = "stale";
    EXPECT_FALSE(GetFingerprint(name, fp));
    EXPECT_TRUE(fp.Empty());
  }
  EXPECT_TRUE(logs.Events().empty());
}

TEST(UtlsFingerprint, UnknownNameWarns) {
  testsupport::LogCapture logs;
  // "Chrome" is there because names are case-sensitive: only the lower-case form is known.
  for (const char* name : {"Chrome", "chrome_unknown"}) {
    HelloFingerprint fp;
    EXPECT_FALSE(GetFingerprint(name, fp));
    EXPECT_TRUE(fp.Empty());
    EXPECT_EQ(logs.Count(std::string("wrong clientFingerprint:") + name, log::LogLevel::WARNING), 1);
  }
}

// The choice is random once per process; each later lookup repeats it. The log line comes with
// every lookup, hence the count of 2.
TEST(UtlsFingerprint, RandomIsStableWithinProcess) {
  testsupport::LogCapture logs;
  HelloFingerprint a, b;
  ASSERT_TRUE(GetFingerprint("random", a));
  ASSERT_TRUE(GetFingerprint("random", b));
  EXPECT_EQ(a.Client, b.Client);
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.Shape, b.Shape);
  // The pick must come from these four clients, whatever other names the table holds.
  const std::set<std::string> candidates = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_TRUE(candidates.count(a.Client)) << a.Client;
  EXPECT_EQ(logs.Count("use initial random HelloID:" + a.Client, log::LogLevel::DEBUG), 2);
  auto st = BuildHandshakeState(a, HelloParams{"example.com", {}, 0x0304});
  EXPECT_TRUE(st.ok());
}

// Confirms the aliases that ShapeOf assumes for the shape checks.
TEST(UtlsFingerprint, Firefox120IsFirefox) {
  HelloFingerprint a = Fp("firefox"), b = Fp("firefox120");
  EXPECT_EQ(a.Client, b.Client);
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.Shape, b.Shape);
  EXPECT_EQ(Fp("safari16").Shape, Fp("safari").Shape);
}

// ---- randomized -----------------------------------------------------------

std::vector<uint16_t> Skeleton(const ClientHelloMsg& m) {
  // Reduces a hello to what the seed determines: extension types, then suites, in order. GREASE
  // becomes one fixed number, so that two hellos of one shape compare equal.
  std::vector<uint16_t> v;
  for (const auto& e : m.Extensions) v.push_back(IsGrease(e.Type) ? 0x0A0A : e.Type);
  // Separates the extension types from the suites.
  v.push_back(0);
  for (auto c : m.CipherSuites) v.push_back(IsGrease(c) ? 0x0A0A : c);
  return v;
}

// The seed is fixed for the process, so two lookups give the same shape, while the hello's random
// is still new each time.
TEST(UtlsRandomized, SameSeedWithinProcess) {
  HelloFingerprint a = Fp("randomized"), b = Fp("randomized");
  EXPECT_TRUE(a.Randomized);
  EXPECT_EQ(a.Seed, b.Seed);
  // Stops here on null, as the next lines read through the pointer.
  ASSERT_NE(a.Weights, nullptr);
  EXPECT_EQ(a.Weights->MaxVersionTLS13, 1.0);
  EXPECT_EQ(a.Weights->FirstKeyShareP256, 0.0);
  EXPECT_EQ(a.Weights->AppendALPN, DefaultRandomizedWeights().AppendALPN);
  // The fingerprint's own weights must not have changed the shared defaults: 0.4 here against 1.0
  // above.
  EXPECT_EQ(DefaultRandomizedWeights().MaxVersionTLS13, 0.4);

  auto x = BuildHandshakeState(a, HelloParams{"example.com", {}, 0x0304});
  auto y = BuildHandshakeState(b, HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(Skeleton(x.value().Hello), Skeleton(y.value().Hello));
  EXPECT_NE(x.value().Hello.Random, y.value().Hello.Random);
  // Always TLS 1.3, never P-256 first.
  const Extension* sv = x.value().Hello.Find(kExtSupportedVersions);
  ASSERT_NE(sv, nullptr);
  ASSERT_FALSE(x.value().KeyShares.empty());
  EXPECT_NE(x.value().KeyShares.front().Group, kGroupP256);
  ParsedHello h = Parse(x.value());
  EXPECT_FALSE(h.exts.empty());
}

// However the TLS 1.2 list is thinned, a TLS 1.2 server has a suite for
// its key: an ECDSA and an RSA ECDHE-AES-GCM suite stay. (A process whose
// seed dropped all ECDSA suites failed with nginx on an ECDSA certificate.)
TEST(UtlsRandomized, ThinnedSuitesKeepOneForEachKeyType) {
  // Fixed seeds make a failure repeatable, and the message names the seed to run again.
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    const auto suites = GenerateRandomizedShape(seed, DefaultRandomizedWeights()).CipherSuites;
    // 0xC02B is the ECDSA suite and 0xC02F the RSA one, both ECDHE with AES-128-GCM.
    for (uint16_t kept : {uint16_t{0xC02B}, uint16_t{0xC02F}})
      EXPECT_NE(std::find(suites.begin(), suites.end(), kept), suites.end()) << "seed " << seed << " suite " << kept;
  }
}

// Runs many seeds through the generator, first with the default weights and then with those of the
// "randomized" fingerprint. Both loops read the marshalled bytes back, so a shape that cannot be
// encoded properly fails too.
TEST(UtlsRandomized, SeedsGiveWellFormedVariedShapes) {
  std::set<std::vector<uint16_t>> skeletons;
  int tls13 = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    // Filled in by hand because GetFingerprint would give the one seed of this process.
    HelloFingerprint fp;
    fp.Client = "Randomized";
    fp.Version = "0";
    fp.Randomized = true;
    fp.Seed = seed;
    fp.Weights = &DefaultRandomizedWeights();
    // The ALPN list given here must replace the generator's own, which the check of the parsed
    // extension below confirms.
    auto st = BuildHandshakeState(fp, HelloParams{"example.com", {"http/1.1"}, 0x0304});
    ASSERT_TRUE(st.ok()) << seed;
    ParsedHello h = Parse(st.value());
    std::set<uint16_t> types;
    for (const auto& e : h.exts) {
      // GREASE types are left out of the duplicate check here.
      if (!Grease(e.type)) {
        EXPECT_TRUE(types.insert(e.type).second) << "duplicate " << e.type;
      }
    }
    // The generator may leave ALPN out, so it is checked only where it is present.
    if (const ParsedExt* alpn = h.Ext(kExtALPN)) {
      EXPECT_EQ(Protocols(alpn->body), std::vector<std::string>{"http/1.1"});
    }
    // key_share is taken as the sign of a TLS 1.3 hello. Each share's group must also be in
    // supported_groups, as TLS 1.3 demands.
    if (const ParsedExt* ks = h.Ext(kExtKeyShare)) {
      ++tls13;
      auto groups = ListU16(h.Ext(kExtSupportedGroups)->body);
      for (const auto& [g, key] : Shares(ks->body))
        EXPECT_TRUE(std::find(groups.begin(), groups.end(), g) != groups.end()) << g;
    }
    skeletons.insert(Skeleton(st.value().Hello));
    // The same seed gives the same shape again.
    EXPECT_EQ(GenerateRandomizedShape(seed, DefaultRandomizedWeights()).Extensions.size(),
              GenerateRandomizedShape(seed, DefaultRandomizedWeights()).Extensions.size());
  }
  // More than half of the 60 seeds must differ in extensions or suites; the threshold leaves room
  // for chance repeats.
  EXPECT_GT(skeletons.size(), 30u);
  EXPECT_GT(tls13, 0);
  EXPECT_LT(tls13, 60);  // default weights offer TLS 1.3 only sometimes

  // The fingerprint's weights: TLS 1.3 always, never a leading P-256 share.
  const HelloFingerprint table = Fp("randomized");
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    HelloFingerprint fp = table;
    // Only the seed is replaced, so the weights remain those of the table entry.
    fp.Seed = seed;
    auto st = BuildHandshakeState(fp, HelloParams{"example.com", {}, 0x0304});
    ASSERT_TRUE(st.ok()) << seed;
    ParsedHello h = Parse(st.value());
    // An offer of TLS 1.3 is made in supported_versions, so the extension must exist for every
    // seed.
    ASSERT_NE(h.Ext(kExtSupportedVersions), nullptr) << seed;
    auto versions = ListU8LenU16(h.Ext(kExtSupportedVersions)->body);
    EXPECT_NE(std::find(versions.begin(), versions.end(), 0x0304), versions.end());
    ASSERT_FALSE(st.value().KeyShares.empty()) << seed;
    EXPECT_NE(st.value().KeyShares.front().Group, kGroupP256) << seed;
  }
}

// ---- the two edits and the retry -------------------------------------------

TEST(UtlsEdits, WebsocketALPN) {
  // chrome already offers ALPN, which covers the case where an existing extension is rewritten.
  auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(st.ok());
  auto& hello = st.value().Hello;
  ASSERT_EQ(Protocols(hello.Find(kExtALPN)->Data), (std::vector<std::string>{"h2", "http/1.1"}));
  // The equal skeleton afterwards shows that ALPN was changed in its place, with no extension
  // added, removed or moved.
  const auto before = Skeleton(hello);
  ApplyWebsocketALPN(hello);
  EXPECT_EQ(Protocols(hello.Find(kExtALPN)->Data), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(Skeleton(hello), before);
  ParsedHello h;
  auto bytes = hello.Marshal();
  ASSERT_TRUE(ReadHello(bytes, h));
  EXPECT_EQ(Protocols(h.Ext(kExtALPN)->body), std::vector<std::string>{"http/1.1"});

  // android sends no ALPN, which covers the other case: the extension is then added at the end.
  auto plain = BuildHandshakeState(Fp("android"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(plain.ok());
  auto& ah = plain.value().Hello;
  ASSERT_EQ(ah.Find(kExtALPN), nullptr);
  const size_t n = ah.Extensions.size();
  ApplyWebsocketALPN(ah);
  ASSERT_EQ(ah.Extensions.size(), n + 1);
  EXPECT_EQ(ah.Extensions.back().Type, kExtALPN);
  EXPECT_EQ(Protocols(ah.Extensions.back().Data), std::vector<std::string>{"http/1.1"});
}

TEST(UtlsEdits, RemoveX25519MLKEM768) {
  // The edit has to keep three things in step: supported_groups, key_share and the private keys in
  // KeyShares. If one were missed, the hello would offer a group without a key or keep a key that
  // was never sent.
  auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(st.ok());
  auto& s = st.value();
  // Copied, since the edit removes an entry from KeyShares and a reference could then point at
  // something else.
  const auto x25519 = s.KeyShares[1];
  RemoveX25519MLKEM768(s);
  auto groups = ListU16(s.Hello.Find(kExtSupportedGroups)->Data);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_TRUE(IsGrease(groups[0]));
  // The remaining groups keep their order: X25519 (29), P-256 (23) and P-384 (24), after the
  // GREASE value.
  EXPECT_EQ(std::vector<uint16_t>(groups.begin() + 1, groups.end()), (std::vector<uint16_t>{29, 23, 24}));
  auto shares = Shares(s.Hello.Find(kExtKeyShare)->Data);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_TRUE(IsGrease(shares[0].first));
  EXPECT_EQ(shares[1].first, kGroupX25519);
  // The X25519 key must be the old one; the edit takes the hybrid share out and makes no new keys.
  EXPECT_EQ(shares[1].second, x25519.Public);
  ASSERT_EQ(s.KeyShares.size(), 1u);
  EXPECT_EQ(s.KeyShares[0].Group, kGroupX25519);
  ParsedHello h;
  auto bytes = s.Hello.Marshal();
  EXPECT_TRUE(ReadHello(bytes, h));

  // Without the hybrid group nothing changes.
  auto ff = BuildHandshakeState(Fp("firefox"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(ff.ok());
  // The full bytes are compared, so even a change that keeps the order of the extensions would
  // show.
  const auto ffBefore = ff.value().Hello.Marshal();
  const size_t ffShares = ff.value().KeyShares.size();
  RemoveX25519MLKEM768(ff.value());
  EXPECT_EQ(ff.value().Hello.Marshal(), ffBefore);
  EXPECT_EQ(ff.value().KeyShares.size(), ffShares);
}

// Follows the TLS 1.3 rules for a second ClientHello: the same random, one new share for the
// requested group, and the server's cookie sent back. All refused calls come before the accepted
// one on the same state, so a refusal must leave that state usable.
TEST(UtlsEdits, RetryRebuild) {
  auto st = BuildHandshakeState(Fp("chrome"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(st.ok());
  auto& s = st.value();
  const auto random = s.Hello.Random;
  std::vector<uint16_t> before;
  for (const auto& e : s.Hello.Extensions) before.push_back(e.Type);

  // Refused: a group already shared, one not offered, GREASE.
  EXPECT_FALSE(RebuildForRetry(s, kGroupX25519, {}).ok());
  // chrome does not list P-521, and a server may ask only for a group the client offered.
  EXPECT_FALSE(RebuildForRetry(s, kGroupP521, {}).ok());
  EXPECT_FALSE(RebuildForRetry(s, 0x0A0A, {}).ok());

  // A cookie that cannot fit the extensions block is refused.
  EXPECT_FALSE(RebuildForRetry(s, kGroupP256, std::vector<uint8_t>(0xFFF0, 1)).ok());
  const std::vector<uint8_t> cookie{1, 2, 3};
  // P-256 is accepted because chrome lists it in supported_groups but sent no share for it.
  ASSERT_TRUE(RebuildForRetry(s, kGroupP256, cookie).ok());
  EXPECT_EQ(s.Hello.Random, random);
  auto shares = Shares(s.Hello.Find(kExtKeyShare)->Data);
  // The new share replaces all the old ones, the GREASE share included.
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].first, kGroupP256);
  EXPECT_EQ(shares[0].second.size(), 65u);
  ASSERT_EQ(s.KeyShares.size(), 1u);
  // The private key kept must belong to the new share; the keys of the first hello are gone.
  EXPECT_EQ(s.KeyShares[0].Public, shares[0].second);
  std::vector<uint16_t> after;
  for (const auto& e : s.Hello.Extensions) after.push_back(e.Type);
  auto ks = std::find(before.begin(), before.end(), kExtKeyShare);
  // The cookie belongs directly after key_share. All other types, GREASE values too, must be the
  // same and in the same order as in the first hello.
  before.insert(ks + 1, kExtCookie);
  EXPECT_EQ(after, before);
  // The body is the cookie behind its own 2-byte length: 0, 3 and then the three bytes.
  EXPECT_EQ(s.Hello.Find(kExtCookie)->Data, (std::vector<uint8_t>{0, 3, 1, 2, 3}));
  ParsedHello h;
  auto bytes = s.Hello.Marshal();
  EXPECT_TRUE(ReadHello(bytes, h));

  // A TLS 1.2-only hello cannot be retried.
  auto old = BuildHandshakeState(Fp("android"), HelloParams{"example.com", {}, 0x0304});
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(RebuildForRetry(old.value(), kGroupP256, {}).ok());
}

// The first lookups of "random" and of the table race; all see one choice.
TEST(UtlsFingerprintStress, ConcurrentFirstLookups) {
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes only its own element, so the vectors
  // need no lock.
  std::vector<std::string> clients(kThreads);
  std::vector<uint64_t> seeds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &clients, &seeds] {
      for (int k = 0; k < 50; ++k) {
        HelloFingerprint fp, rnd;
        GetFingerprint("random", rnd);
        GetFingerprint("randomized", fp);
        // Each round overwrites the last one, so the values compared are those of the final
        // lookup.
        clients[t] = rnd.Client;
        seeds[t] = fp.Seed;
      }
    });
  }
  // All threads must have ended before their results are read.
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(clients[t], clients[0]);
    EXPECT_EQ(seeds[t], seeds[0]);
  }
}

// A default fingerprint names no shape, so the build must give an error and not a hello without
// content.
TEST(UtlsHello, EmptyFingerprintIsRefused) {
  EXPECT_FALSE(BuildHandshakeState(HelloFingerprint{}, HelloParams{}).ok());
}

}  // namespace
}  // namespace krav::component::utls
