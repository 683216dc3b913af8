#include "profiles/controller_secret.hpp"

#include "foundation/logging.hpp"
#include "state/secret_store.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace tarvix::profiles {

namespace f = foundation;

std::string makeControllerSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the controller secret");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

f::Secret controllerSecret(state::SecretStore& store) {
  static std::mutex mu;
  static std::optional<f::Secret> unstored;  // only when the store failed
  std::lock_guard lock(mu);
  auto stored = store.read(state::kControllerSecretKey);
  if (stored.ok() && *stored && !(*stored)->empty()) return **stored;
  if (unstored) return *unstored;
  f::Secret made(makeControllerSecret());
  // A failed read may be a keyring that is only slow: do not overwrite.
  std::string why = stored.ok() ? std::string() : stored.error().Message();
  if (stored.ok()) {
    auto st = store.write(state::kControllerSecretKey, made);
    if (st.ok()) return made;
    why = st.error().Message();
  }
  // The store's message names the key, never the value.
  f::AppLogger::instance().warn("[controller] the secret could not be stored (" + why + "); this run uses one of its own");
  unstored = made;
  return made;
}

}  // namespace tarvix::profiles
