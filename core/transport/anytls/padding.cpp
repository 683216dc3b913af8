/*
 * Turns the text of a padding scheme into a checked, shareable factory and draws packet record
 * sizes from it. NewPaddingFactory splits the text into a key map, refuses it when a limit is
 * exceeded, and keeps the raw bytes with their MD5. The entries stay as text:
 * GenerateRecordPayloadSizes parses them again on each call with the same parseEntry that the
 * check used, so both agree on the ranges. UpdatePaddingScheme publishes a factory through a
 * Holder only once it has passed.
 */
#include "transport/anytls/padding.hpp"

#include "common/hex.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

namespace krav::transport::anytls::padding {

// Packet 2 yields nine values, five sizes with a check mark between neighbours: 400 to 499 first,
// then 500 to 999 for the others.
const std::string_view DefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// n separators give n + 1 pieces, empty ones included, so an empty text gives one empty piece. The
// pieces are views into s and live no longer than its storage.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A decimal integer with an optional sign, as the whole text.
bool parseInt(std::string_view s, int64_t& out) {
  // std::from_chars accepts a minus sign but no plus, so one plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// n must not be zero. limit is a multiple of n: for n = 300 it is UINT64_MAX - 15, and the 16
// values from there up are drawn again, since they would favour the remainders 0 to 15.
uint64_t randomBelow(uint64_t n) {
  // Rejection keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("the random source failed");
    if (v < limit) return v % n;
  }
}

// One entry: its size range [lo, hi] (hi included), a check mark, or nothing.
enum class EntryKind { None, Size, Check };
struct Entry {
  EntryKind kind = EntryKind::None;
  int64_t lo = 0, hi = 0;
};

Entry parseEntry(std::string_view e) {
  if (e == "c") return {EntryKind::Check};
  auto parts = splitAll(e, '-');
  if (parts.size() != 2) return {};
  int64_t a = 0, b = 0;
  if (!parseInt(parts[0], a) || !parseInt(parts[1], b)) return {};
  int64_t s = std::min(a, b), l = std::max(a, b);
  if (s <= 0) return {};
  // Equal bounds mean a fixed size; without this case 30-30 would become the empty range 30 to 29.
  if (s == l) return {EntryKind::Size, s, s};
  return {EntryKind::Size, s, l - 1};  // the larger bound is never drawn
}

bool isPacketKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::map<std::string, std::string> ParseLines(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : splitAll(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

std::string Md5Hex(std::span<const uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHexDigits[md[i] >> 4]);
    out.push_back(kHexDigits[md[i] & 0xF]);
  }
  return out;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int> out;
  auto it = scheme.find(std::to_string(pkt));
  if (it == scheme.end()) return out;
  for (auto e : splitAll(it->second, ',')) {
    Entry en = parseEntry(e);
    if (en.kind == EntryKind::Check) {
      out.push_back(CheckMark);
    } else if (en.kind == EntryKind::Size) {
      // For 400-500, lo is 400 and hi is 499, so randomBelow(100) adds 0 to 99.
      if (en.lo == en.hi)
        out.push_back(int(en.lo));
      else
        out.push_back(int(en.lo + int64_t(randomBelow(uint64_t(en.hi - en.lo + 1)))));
    }
  }
  return out;
}

FactoryPtr NewPaddingFactory(std::span<const uint8_t> raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->Md5 = Md5Hex(raw);
  f->RawScheme.assign(raw.begin(), raw.end());
  f->scheme = ParseLines(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (f->scheme.empty()) return nullptr;
  auto stop = f->scheme.find("stop");
  int64_t v = 0;
  if (stop == f->scheme.end() || !parseInt(stop->second, v)) return nullptr;
  f->Stop = static_cast<uint32_t>(v);
  // Sizes the writer could not honour are refused here, not at the write.
  for (const auto& [key, value] : f->scheme) {
    if (!isPacketKey(key)) continue;
    bool first = true;
    for (auto e : splitAll(value, ',')) {
      Entry en = parseEntry(e);
      if (en.kind == EntryKind::None) continue;
      if (en.kind == EntryKind::Size && en.hi > kMaxRecordSize) return nullptr;
      // Unrecognised entries were skipped above and do not count as the first.
      if (key == "0" && first && en.kind == EntryKind::Size && en.hi > kMaxPreludePadding) return nullptr;
      first = false;
    }
  }
  return f;
}

bool UpdatePaddingScheme(std::span<const uint8_t> scheme, Holder& holder) {
  auto f = NewPaddingFactory(scheme);
  if (!f) return false;
  holder.store(std::move(f));
  return true;
}

HolderPtr NewDefaultHolder() {
  auto h = std::make_shared<Holder>();
  UpdatePaddingScheme(DefaultPaddingScheme, *h);
  return h;
}

}  // namespace krav::transport::anytls::padding
