/*
 * Parses an ECHConfigList into its entries without copying the byte fields. ParseECHConfigList
 * checks the outer length and walks the entries, and ParseECHConfig decodes one of them through
 * Reader, which checks bounds before it moves. The results hold views into the input, so the input
 * must outlive them.
 */
#include "component/ech/echparser.hpp"

namespace krav::component::ech {
namespace {

// Reads big-endian fields from a window of bytes; a read past its end fails
// and leaves the window unchanged.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool Empty() const { return b_.empty(); }

  bool U8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = static_cast<uint16_t>((b_[0] << 8) | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& v) {
    if (b_.size() < n) return false;
    v = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool Prefixed8(std::span<const uint8_t>& v) {
    // The length may be readable while its bytes are not. For 05 01 02, U8 takes the 5, Bytes
    // finds only two left, and the window goes back to all three.
    auto save = b_;
    uint8_t n = 0;
    if (U8(n) && Bytes(n, v)) return true;
    b_ = save;
    return false;
  }
  bool Prefixed16(std::span<const uint8_t>& v) {
    auto save = b_;
    uint16_t n = 0;
    if (U16(n) && Bytes(n, v)) return true;
    b_ = save;
    return false;
  }

 private:
  std::span<const uint8_t> b_;
};

ECHConfigParse Fail(std::string field) {
  ECHConfigParse p;
  p.err = EchConfigErr{std::move(field)};
  return p;
}

const Error& ErrMalformedList() {
  static const Error& e = *new Error(Error::New("tls: malformed ECHConfigList"));
  return e;
}

}  // namespace

std::string EchConfigErr::Error() const {
  if (field.empty()) return "tls: malformed ECHConfig";
  return "tls: malformed ECHConfig, invalid " + field + " field";
}

ECHConfigParse ParseECHConfig(std::span<const uint8_t> r) {
  Reader head(r);
  ECHConfig c;
  if (!head.U16(c.Version)) return Fail("version");
  if (!head.U16(c.Length)) return Fail("length");
  // Length counts only the contents, so the version and length fields add 4: a Length of 10 needs
  // 14 bytes. The sum is made in size_t, where even 0xffff + 4 does not wrap.
  if (r.size() < static_cast<size_t>(c.Length) + 4) return Fail("length");
  c.raw = r.first(static_cast<size_t>(c.Length) + 4);
  // Tested after the length check, so that the list parser can step over an entry whose contents
  // it does not know.
  if (c.Version != kECHVersion) {
    ECHConfigParse p;
    p.skipped = true;
    return p;
  }

  // Only this entry's contents: a length inside that runs past them must not
  // reach into the next entry.
  Reader in(r.subspan(4, c.Length));
  if (!in.U8(c.ConfigID)) return Fail("config_id");
  if (!in.U16(c.KemID)) return Fail("kem_id");
  if (!in.Prefixed16(c.PublicKey)) return Fail("public_key");
  std::span<const uint8_t> suites;
  if (!in.Prefixed16(suites)) return Fail("cipher_suites");
  // Each suite takes 4 bytes. A 6-byte block gives one suite, then a KDF id, and fails at the
  // missing AEAD id.
  for (Reader s(suites); !s.Empty();) {
    ECHCipher cs;
    if (!s.U16(cs.KDFID)) return Fail("cipher_suites kdf_id");
    if (!s.U16(cs.AEADID)) return Fail("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!in.U8(c.MaxNameLength)) return Fail("maximum_name_length");
  if (!in.Prefixed8(c.PublicName)) return Fail("public_name");
  std::span<const uint8_t> exts;
  if (!in.Prefixed16(exts)) return Fail("extensions");
  for (Reader e(exts); !e.Empty();) {
    ECHExtension x;
    if (!e.U16(x.Type)) return Fail("extensions type");
    if (!e.Prefixed16(x.Data)) return Fail("extensions data");
    c.Extensions.push_back(x);
  }
  ECHConfigParse p;
  p.config = std::move(c);
  return p;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b) {
  // The size test comes first because it guards both the indexing and the subtraction. The length
  // must match exactly: 00 05 has to be followed by 5 bytes. A bare 00 00 is valid and gives no
  // entries.
  if (b.size() < 2 || static_cast<size_t>((b[0] << 8) | b[1]) != b.size() - 2) return ErrMalformedList();
  std::vector<ECHConfig> configs;
  auto r = b.subspan(2);
  while (!r.empty()) {
    // Makes the two length bytes read below present, whatever ParseECHConfig returns.
    if (r.size() < 4) return errorf("tls: malformed ECHConfig");
    auto p = ParseECHConfig(r);
    if (p.err) return Error::New(p.err->Error());
    size_t length = static_cast<size_t>((r[2] << 8) | r[3]);
    r = r.subspan(length + 4);  // ParseECHConfig checked r holds it
    if (!p.skipped) configs.push_back(std::move(p.config));
  }
  return configs;
}

}  // namespace krav::component::ech
