// Snell's readers over fuzz input: the reply byte (with an error's code and
// message), the client's UDP response frames through ReadPacket, and the
// server's ParseUDPRequest and the request header reader. Payloads must lie
// inside what was read; a frame we encode parses back to what went in.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/snell/snell.hpp"

#include <cstring>
#include <vector>

namespace snell_fuzz {

using namespace krav;
namespace snell = krav::transport::snell;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 15;
  size_t room = 1 + size_t(data[1]) * 65;
  std::span<const uint8_t> in(data + 2, size - 2);

  auto req = snell::ParseUDPRequest(in);
  if (req.ok()) {
    FUZZ_CHECK(req->payload.data() >= in.data() && req->payload.data() + req->payload.size() == in.data() + in.size());
    FUZZ_CHECK(req->host.empty() != !req->ip.IsValid());
    if (req->ip.IsValid()) {
      std::vector<uint8_t> frame;
      std::vector<uint8_t> addr = {uint8_t(req->ip.Is4() ? 1 : 4)};
      auto b = req->ip.Is4() ? std::vector<uint8_t>(4) : std::vector<uint8_t>(16);
      if (req->ip.Is4()) {
        auto a = req->ip.As4();
        std::memcpy(b.data(), a.data(), 4);
      } else {
        auto a = req->ip.As16();
        std::memcpy(b.data(), a.data(), 16);
      }
      addr.insert(addr.end(), b.begin(), b.end());
      addr.push_back(uint8_t(req->port >> 8));
      addr.push_back(uint8_t(req->port));
      if (snell::EncodePacket(addr, req->payload, frame).ok()) {
        auto back = snell::ParseUDPRequest(frame);
        FUZZ_CHECK(back.ok() && back->port == req->port && back->ip == req->ip &&
                   back->payload.size() == req->payload.size());
      }
    }
  }
  std::vector<uint8_t> out(room);
  auto resp = snell::DecodeResponse(in, out);
  if (resp.ok()) FUZZ_CHECK(resp->n <= out.size() && resp->n <= in.size());

  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t room) -> awaitable<void> {
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    snell::Snell s(c, false);
    auto st = co_await s.ReadReply();
    FUZZ_CHECK(st.ok() || !st.error().Message().empty());
    std::vector<uint8_t> b(room);
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await snell::ReadPacket(s, b);
      if (!r.ok()) break;
      FUZZ_CHECK(r->n <= b.size());
      total += r->n;
      FUZZ_CHECK(total <= in.size());
    }
    auto h = std::make_shared<fuzzsupport::InputConn>(in, piece);
    auto head = co_await snell::ReadRequest(*h);
    if (head.ok()) FUZZ_CHECK(head->host.size() <= 255 && head->clientID.size() <= 255);
  }(in, piece, room));
  return 0;
}

}  // namespace snell_fuzz
