// Any bytes as a panel answer's "data" and as a key text: decoding never
// crashes; what the client encrypts decodes to itself; a key text parses
// only at 64 characters after trimming.
#include "fuzz_check.hpp"
#include "panel/envelope.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace panel_envelope_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  PanelKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 1);

  auto decoded = decodeEnvelope(boost::json::object{{"status", "1"}, {"data", bytes}}, key);
  FUZZ_CHECK(decoded.ok());
  FUZZ_CHECK(decoded->contains("status"));
  (void)decryptText(bytes, key);

  // Round trip: any text as a payload's message.
  const std::string payload = boost::json::serialize(boost::json::object{{"msg", sanitizeUtf8(bytes)}});
  auto sealed = encryptText(payload, key);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(sealed->find_first_of("=+/") == std::string::npos);
  auto back = decodeEnvelope(boost::json::object{{"status", 1}, {"data", *sealed}}, key);
  FUZZ_CHECK(back.ok() && back->at("msg") == boost::json::value(sanitizeUtf8(bytes)));
  FUZZ_CHECK(back->at("status") == 1);

  try {
    auto k = parseHexKey32(bytes);
    if (k) FUZZ_CHECK(bytes.size() >= 64);
  } catch (const std::invalid_argument&) {
  }
  (void)descramble(bytes, {1, 2, 3, 4, 5, 6, 7, 8});
  return 0;
}

}  // namespace panel_envelope_fuzz
