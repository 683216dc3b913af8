// The VMess server's request readers over fuzz input: raw first bytes,
// AEAD headers sealed correctly around fuzzed plain headers (and fuzzed
// auth times), and alter-id headers sealed correctly around fuzzed plain
// headers. Whatever is accepted names a whole target (none for mux), a
// known user, and a body that reads or fails.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "common/utils/uuid.hpp"
#include "transport/shadowsocks/cipher.hpp"  // SocksAddrLen
#include "transport/vmess/crypto.hpp"
#include "transport/vmess/header.hpp"
#include "transport/vmess/server.hpp"

#include <chrono>
#include <vector>

namespace vmess_server_fuzz {

using namespace krav;
using namespace krav::transport::vmess;

namespace {

constexpr int64_t kNow = 1800000000;
constexpr const char* kAeadID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kLegacyID = "7a1e9f3c-2b4d-4e6f-8a0b-1c2d3e4f5a6b";

std::shared_ptr<Server> newServer() {
  auto s = std::make_shared<Server>(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  s->AddUser("aead", kAeadID, 0);
  s->AddUser("legacy", kLegacyID, 1);
  return s;
}

// The legacy table takes a while to build: one server for every input of
// that kind (legacy headers are not checked for replays).
const std::shared_ptr<Server>& legacyServer() {
  static const std::shared_ptr<Server> s = [] {
    auto s = newServer();
    s->Refresh();
    return s;
  }();
  return s;
}

awaitable<void> acceptAndDrain(std::shared_ptr<Server> server, std::shared_ptr<fuzzsupport::InputConn> c) {
  auto a = co_await server->Accept(c);
  if (!a.ok()) co_return;
  FUZZ_CHECK(a->user == "aead" || a->user == "legacy");
  if (a->command == kCommandMux)
    FUZZ_CHECK(a->target.empty());
  else
    FUZZ_CHECK(transport::shadowsocks::SocksAddrLen(a->target) == a->target.size() && !a->target.empty());
  (void)co_await fuzzsupport::Drain(*a->conn, 700, 100);
}

Key16 idOf(const char* text) {
  auto u = utils::UUID::Parse(text);
  return u.ok() ? u->bytes : Key16{};
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  const uint8_t mode = data[0] % 3, piece = data[1] & 7;
  std::vector<uint8_t> wire;
  if (mode == 0) {
    wire.assign(in.begin(), in.end());
  } else {
    // The plain header: a length byte, then that many bytes; the rest is
    // the body.
    size_t plainLen = in.empty() ? 0 : std::min<size_t>(in[0], in.size() - 1);
    auto plain = in.subspan(in.empty() ? 0 : 1, plainLen);
    auto body = in.subspan(in.empty() ? 0 : 1 + plainLen);
    if (mode == 1) {
      Key16 cmd = CmdKey(idOf(kAeadID));
      uint8_t authRand[4] = {1, 2, 3, 4}, nonce[8] = {5, 6, 7, 8, 9, 10, 11, 12};
      // Some times fall outside the window.
      int64_t t = kNow + (int64_t(data[1] >> 3) - 16) * 10;
      wire = SealAEADHeader(cmd, plain, t, std::span<const uint8_t, 4>(authRand, 4), std::span<const uint8_t, 8>(nonce, 8));
    } else {
      Key16 id = idOf(kLegacyID);
      Key16 alt = (data[1] & 8) ? NextID(id) : id;
      wire = SealLegacyHeader(alt, CmdKey(id), plain, uint64_t(kNow - 30 + (data[1] >> 4)));
    }
    wire.insert(wire.end(), body.begin(), body.end());
  }
  auto server = mode == 2 ? legacyServer() : newServer();
  auto c = std::make_shared<fuzzsupport::InputConn>(wire, piece);
  fuzzsupport::Run(acceptAndDrain(server, c));
  return 0;
}

}  // namespace vmess_server_fuzz
