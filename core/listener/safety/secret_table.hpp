// Users found by a secret the client sends (Trojan keys; VLESS ids, AnyTLS
// digests, Hysteria2 passwords): a table keyed by a keyed hash of the
// secret, the key drawn at random once per process, so the lookup's timing
// tells nothing an attacker can steer towards a stored secret; each hit is
// confirmed by comparing the whole secret in constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::listener::safety {

// The per-process keyed digest (HMAC-SHA256) of a secret.
std::string SecretDigest(std::span<const uint8_t> secret);
// Equal length and bytes, in time that depends only on the length.
bool SecretEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <class V>
class SecretTable {
 public:
  // A later Put of the same secret replaces the value.
  void Put(std::span<const uint8_t> secret, V value) {
    entries_[SecretDigest(secret)] = Entry{std::vector<uint8_t>(secret.begin(), secret.end()), std::move(value)};
  }
  void Put(std::string_view secret, V value) { Put(bytes(secret), std::move(value)); }

  const V* Find(std::span<const uint8_t> candidate) const {
    auto it = entries_.find(SecretDigest(candidate));
    if (it == entries_.end() || !SecretEqual(it->second.secret, candidate)) return nullptr;
    return &it->second.value;
  }
  const V* Find(std::string_view candidate) const { return Find(bytes(candidate)); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  struct Entry {
    std::vector<uint8_t> secret;
    V value;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace krav::listener::safety
