/*
 * Checks a connection's settings, builds its list of hint tables and turns the key into the seed
 * text both ends share. The flow starts at the raw settings: padding and table type are
 * normalised, tables are built from the seed and the patterns, and Validate then judges the
 * finished record. The client and server handshakes take their tables through tableCandidates and
 * their seed through the AEAD seed functions, so both ends have to reach the same text here.
 * Nothing is kept between calls.
 */
#include "transport/sudoku/config.hpp"

#include "common/strings.hpp"
#include "transport/sudoku/record.hpp"
#include "transport/sudoku/text.hpp"

namespace krav::transport::sudoku {

// Key and both table fields stay unset, so the result fails Validate until the caller fills them
// in.
ProtocolConfig DefaultConfig() {
  ProtocolConfig c;
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.HandshakeTimeoutSeconds = 5;
  c.HTTPMaskMode = "legacy";
  c.HTTPMaskMultiplex = "off";
  return c;
}

// Reports the first problem found and changes nothing. Mode, multiplex and path root are checked
// on a trimmed copy, so code that reads those fields has to normalise them again, as
// isLegacyHTTPMaskMode does.
Status ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return errorf("table cannot be nil (or provide tables)");
  // tableCandidates hands this list out as it is, so a null entry has to be caught here.
  for (size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return errorf("tables[{}] cannot be nil", i);
  // A blank key would give an empty seed: tables and record keys that
  // anyone can compute.
  if (trimSpace(Key).empty()) return errorf("key cannot be empty");
  // Compared exactly, without trimming or case folding: "AES-128-GCM" is refused.
  if (AEADMethod != "none" && AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305")
    return errorf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  if (PaddingMin < 0 || PaddingMin > 100) return errorf("padding-min must be between 0 and 100, got {}", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return errorf("padding-max must be between 0 and 100, got {}", PaddingMax);
  if (PaddingMax < PaddingMin) return errorf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin);
  // Zero passes, and ServerHandshake then waits 5 seconds.
  if (HandshakeTimeoutSeconds < 0) return errorf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds);
  std::string mode = ToLower(trimSpace(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws")
    return errorf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  // A blank root means none is set. Otherwise the slashes at both ends are dropped first: "/abc/"
  // is checked as "abc", while "/" leaves nothing and "a/b" keeps an inner slash, so both are
  // refused.
  std::string_view root = trimSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos)
      return errorf("invalid http-mask-path-root: must be a single path segment");
    for (char c : root) {
      bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!fine) return errorf("invalid http-mask-path-root: contains invalid character {}", quoteChar(uint8_t(c)));
    }
  }
  std::string mux = ToLower(trimSpace(HTTPMaskMultiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on")
    return errorf("invalid http-mask-multiplex: {}, must be one of: off, auto, on", HTTPMaskMultiplex);
  return Status();
}

Status ProtocolConfig::ValidateClient() const {
  if (auto st = Validate(); !st.ok()) return st;
  if (ServerAddress.empty()) return errorf("server address cannot be empty");
  if (TargetAddress.empty()) return errorf("target address cannot be empty");
  return Status();
}

// An empty list is possible before Validate has run; pickClientTable and selectTableByProbe each
// turn it into an error.
std::vector<TablePtr> ProtocolConfig::tableCandidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

std::pair<int, int> ResolvePadding(const std::optional<int>& min, const std::optional<int>& max, int defMin,
                                   int defMax) {
  // With defaults 10 and 30, only max = 5 gives {5, 5} and only min = 50 gives {50, 50}. With min
  // = 50 and max = 5 both set, the pair stays as it is and Validate refuses it.
  int lo = min.value_or(defMin), hi = max.value_or(defMax);
  if (!min && max && hi < lo) lo = hi;
  if (min && !max && hi < lo) hi = lo;
  return {lo, hi};
}

Result<std::string> NormalizeTableType(std::string_view tableType) {
  auto n = NormalizeASCIIMode(tableType);
  if (!n.ok())
    return errorf("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  return *n;
}

namespace {

// The list wins over the single pattern. The result has at least one entry, which the server's use
// of front() relies on; a lone empty string selects the layout of the mode.
std::vector<std::string> normalizeCustomPatterns(std::string_view customTable,
                                                 const std::vector<std::string>& customTables) {
  if (!customTables.empty()) return customTables;
  if (!trimSpace(customTable).empty()) return {std::string(customTable)};
  return {std::string()};
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables) {
  auto patterns = normalizeCustomPatterns(customTable, customTables);
  // An unknown table type fails here, before any table is built.
  if (auto modes = ParseASCIIMode(tableType); !modes.ok()) return modes.error();
  std::vector<TablePtr> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto t = NewTableWithCustom(seed, tableType, trimSpace(p));
    // One bad pattern fails the whole call, so a caller does not get a shorter list with shifted
    // positions.
    if (!t.ok()) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables) {
  auto patterns = normalizeCustomPatterns(customTable, customTables);
  auto modes = ParseASCIIMode(tableType);
  if (!modes.ok()) return modes.error();
  // Clients without a custom pattern still find the built-in table.
  if (modes->first == Mode::entropy && !trimSpace(patterns.front()).empty()) patterns.insert(patterns.begin(), "");
  // The single pattern is already part of patterns, so it is passed as empty. With an entropy
  // uplink, patterns {"p1", "p2"} become {"", "p1", "p2"} and give three tables in that order.
  return NewTablesWithCustomPatterns(seed, tableType, "", patterns);
}

// Turns the different spellings of one key into one text. Hex of 32 bytes is tried as a public
// point first; 32 or 64 bytes are then tried as a private key whose public point is encoded.
// Whatever fits neither, such as a passphrase or 48 bytes of hex, is used as the trimmed text
// itself, so there both ends need the same spelling. A blank key gives an empty seed.
std::string ClientAEADSeed(std::string_view key) {
  std::string_view k = trimSpace(key);
  if (k.empty()) return std::string();
  auto raw = decodeHex(k);
  if (!raw) return std::string(k);
  if (raw->size() == 32) {
    if (auto p = canonicalPoint(std::span<const uint8_t, 32>(raw->data(), 32))) return EncodePoint(*p);
  }
  if (raw->size() == 32 || raw->size() == 64) {
    if (auto p = RecoverPublicKey(k); p.ok()) return EncodePoint(*p);
  }
  return std::string(k);
}

// The client's derivation already tries the public form first, so a server
// holding the public key and a client holding the private one meet.
std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

}  // namespace krav::transport::sudoku
