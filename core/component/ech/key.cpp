/*
 * Turns ECH key material, given inline or as a file path, into a shared key set that can follow
 * its file. LoadECHKey tries the setting as PEM text first and as a path second; both routes meet
 * in loadECHKey, which unpacks the PEM block, its base64 body and the length-prefixed entries. The
 * set guards its key list with a shared mutex: Keys copies it under a shared lock, and the file
 * watcher's callback replaces it under an exclusive one. The destructor closes the watcher, whose
 * callback holds a plain pointer to the set.
 */
#include "component/ech/key.hpp"

#include "common/path.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace krav::component::ech {
namespace {

Result<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errorf("open {}: {}", file, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errorf("read {}: {}", file, std::strerror(errno));
  return ss.str();
}

// Standard base64 with padding; whitespace is ignored.
bool DecodeBase64(std::string_view in, std::vector<uint8_t>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string s;
  for (char c : in)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  // Whitespace is already gone, so wrapped PEM lines do not disturb the groups of four. Text
  // without full padding is refused; empty text passes and decodes to no bytes.
  if (s.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || j < 2) return false;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return false;
      int v = value(c);
      if (v < 0) return false;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // A group holds 24 bits, and each '=' takes one byte off the result. "TQ==" gives the values
    // 19 and 16, shifted up to 0x4D0000, so only 0x4D is written.
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return true;
}

// The first line of s (without its line break) and the rest after it.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  std::string_view line = s.substr(0, nl);
  // Only a line ended by a line feed loses its carriage return; the last line keeps it, and
  // OnlySpace accepts it there.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, s.substr(nl + 1)};
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r") == std::string_view::npos;
}

// One PEM block: its type, its decoded content and what follows its end
// line. False when no well-formed block is found.
bool DecodePem(std::string_view text, std::string& type, std::vector<uint8_t>& content, std::string_view& rest) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return false;
  // The begin marker starts a line.
  if (at != 0 && text[at - 1] != '\n') return false;
  auto [beginLine, body] = SplitLine(text.substr(at + kBegin.size()));
  size_t dashes = beginLine.find(kDashes);
  if (dashes == std::string_view::npos || !OnlySpace(beginLine.substr(dashes + kDashes.size()))) return false;
  type = std::string(beginLine.substr(0, dashes));

  std::string endLine = "-----END " + type + "-----";
  size_t end = body.find(endLine);
  if (end == std::string_view::npos || (end != 0 && body[end - 1] != '\n')) return false;
  auto [tail, after] = SplitLine(body.substr(end + endLine.size()));
  if (!OnlySpace(tail)) return false;
  if (!DecodeBase64(body.substr(0, end), content)) return false;
  rest = after;
  return true;
}

const Error& ErrInvalidPem() {
  // Allocated once and never freed, so the reference stays valid while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("invalid ECH keys pem"));
  return e;
}

// A 2-byte length, then that many bytes.
bool ReadPrefixed(std::span<const uint8_t>& b, std::vector<uint8_t>& out) {
  if (b.size() < 2) return false;
  // Big-endian: 0x00 0x20 means 32 bytes, so b must hold at least 34. b moves forward only on
  // success, and a length of zero gives an empty out.
  size_t n = static_cast<size_t>((b[0] << 8) | b[1]);
  if (b.size() < 2 + n) return false;
  out.assign(b.begin() + 2, b.begin() + 2 + static_cast<ptrdiff_t>(n));
  b = b.subspan(2 + n);
  return true;
}

Result<std::vector<ECHServerKey>> LoadFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  return loadECHKey(*text);
}

}  // namespace

Result<std::vector<ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> b) {
  std::vector<ECHServerKey> keys;
  // Each pass that goes on consumes at least the four length bytes, so the loop ends. A cut-off
  // entry fails the whole parse instead of returning the keys before it.
  while (!b.empty()) {
    ECHServerKey k;
    if (!ReadPrefixed(b, k.PrivateKey)) return errorf("error parsing private key");
    if (!ReadPrefixed(b, k.Config)) return errorf("error parsing config");
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return errorf("empty ECH keys");
  return keys;
}

Result<std::vector<ECHServerKey>> loadECHKey(std::string_view text) {
  std::string type;
  std::vector<uint8_t> content;
  std::string_view rest;
  // Text before the block is accepted when the begin marker starts a line. After the end line a
  // single line feed is consumed; anything further, even a blank line, makes the PEM invalid.
  if (!DecodePem(text, type, content, rest) || type != "ECH KEYS" || !rest.empty()) return ErrInvalidPem();
  auto keys = UnmarshalECHKeys(content);
  if (!keys) return wrapf(keys.error(), "parse ECH keys: {}", keys.error());
  return keys;
}

ECHKeySet::ECHKeySet(std::vector<ECHServerKey> keys, std::string path_) : path(std::move(path_)), keys_(std::move(keys)) {}

ECHKeySet::~ECHKeySet() {
  if (watcher_) watcher_->Close();
}

std::vector<ECHServerKey> ECHKeySet::Keys() const {
  std::shared_lock lock(mu_);
  return keys_;
}

void ECHKeySet::Reload() {
  // The exclusive lock covers reading and parsing too, so Keys waits until a reload is done. The
  // counter rises after a failed read as well: it counts attempts, not changes.
  std::unique_lock lock(mu_);
  auto loaded = LoadFile(path);
  if (loaded) keys_ = std::move(*loaded);
  reloads_.fetch_add(1);
}

Status ECHKeySet::Watch() {
  if (path.empty()) return errorf("no file to watch");
  // The watcher must not keep the set alive: releasing the set stops it.
  auto* self = this;
  auto w = ca::NewFileWatcher({path}, [self] { self->Reload(); });
  if (!w) return w.error();
  watcher_ = *w;
  return Status{};
}

Result<ECHKeySetPtr> LoadECHKey(std::string_view text) {
  if (text.empty()) return ECHKeySetPtr();
  // A failure here is not final: the error stays in asText and is reported beside the path error
  // if the path fails too.
  auto asText = loadECHKey(text);
  if (asText) return std::make_shared<ECHKeySet>(std::move(*asText));

  std::string p = homePaths().Resolve(text);
  Error pathErr;
  std::vector<ECHServerKey> keys;
  if (!IsSafePath(p)) {
    pathErr = ErrNotSafePath(p);
  } else {
    auto loaded = LoadFile(p);
    if (loaded) keys = std::move(*loaded);
    else pathErr = loaded.error();
  }
  if (pathErr)
    return wrapf(pathErr, "parse ECH keys failed, maybe format error:{}, or path error: {}", asText.error(), pathErr);

  auto set = std::make_shared<ECHKeySet>(std::move(keys), p);
  (void)set->Watch();  // without a watcher the keys just stay as read
  return set;
}

}  // namespace krav::component::ech
