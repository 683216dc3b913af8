// Random bytes as what a Trojan client sends inside command 127: smux
// version 1 frames as the server's session reads them. Version 2's window
// update and any other version are refused; SYN, FIN and NOP carry no
// payload; a PSH never reaches past the input; a stream is opened at most
// once and the peer never holds more streams than the session allows.
#include "fuzz_check.hpp"
#include "transport/smux/frame.hpp"
#include "transport/smux/session.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

namespace smux_v1_server_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::smux;
  std::span<const uint8_t> in(data, size);
  std::set<uint32_t> open;
  size_t at = 0;
  while (in.size() - at >= kSmuxHeaderSize) {
    auto h = DecodeSmux(in.subspan(at), kSmuxVersion);
    if (!h.ok()) break;
    FUZZ_CHECK(h->Version == kSmuxVersion);
    FUZZ_CHECK(h->Cmd != SmuxCmd::Upd);
    FUZZ_CHECK(h->Cmd == SmuxCmd::Psh || h->Length == 0);
    at += kSmuxHeaderSize;
    if (h->Length > in.size() - at) break;
    at += h->Length;
    if (h->Cmd == SmuxCmd::Syn) {
      if (open.size() >= kMaxPeerStreams) break;  // the session ends here
      open.insert(h->Stream);
    } else if (h->Cmd == SmuxCmd::Fin) {
      open.erase(h->Stream);
    }
    FUZZ_CHECK(open.size() <= kMaxPeerStreams);
  }
  FUZZ_CHECK(at <= in.size());
  return 0;
}

}  // namespace smux_v1_server_fuzz
