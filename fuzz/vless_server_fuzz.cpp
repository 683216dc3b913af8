// Random bytes as the client's hello to the VLESS encryption server (one
// X25519 relay and one ML-KEM-768 relay, in each XOR mode): every run ends
// with an error, never a stream, since nothing random opens an AEAD; the
// fallback list holds only bytes the server read, in order.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/vless/encryption/settings.hpp"

#include <string>

namespace vless_server_fuzz {

using namespace krav;
using namespace krav::transport::vless::encryption;

namespace {

std::shared_ptr<ServerInstance> Server(const char* mode) {
  // X25519 private key and ML-KEM-768 seed in URL-safe Base64.
  std::string x = std::string(42, 'B') + "A", m = std::string(85, 'C') + "A";
  auto s = NewServer(std::string("mlkem768x25519plus.") + mode + ".600s." + x + "." + m);
  FUZZ_CHECK(s.ok());
  return *s;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<ServerInstance> servers[3] = {Server("native"), Server("xorpub"), Server("random")};
  if (size < 1) return 0;
  auto server = servers[data[0] % 3];
  size_t piece = data[0] >> 4;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzsupport::Run([](std::shared_ptr<ServerInstance> server, std::span<const uint8_t> in,
                      size_t piece) -> awaitable<void> {
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    std::vector<uint8_t> fallback;
    auto r = co_await server->Handshake(c, &fallback);
    FUZZ_CHECK(!r.ok());
    FUZZ_CHECK(fallback.size() <= in.size());
    FUZZ_CHECK(std::equal(fallback.begin(), fallback.end(), in.begin()));
  }(server, in, piece));
  return 0;
}

}  // namespace vless_server_fuzz
