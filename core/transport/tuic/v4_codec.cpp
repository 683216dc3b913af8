/*
 * Turns version 4 commands into bytes and back. WriteTo appends to out, while Decode returns the
 * command's length, or a larger number than b holds when more bytes are needed, with err set apart
 * from that. The stream readers and the span readers share these Decode functions, so both accept
 * the same format.
 */
#include "transport/tuic/v4.hpp"

#include "component/blake3/blake3.hpp"
#include "net/conn/io.hpp"
#include "transport/tuic/wire.hpp"

#include <cstring>

namespace krav::transport::tuic::v4 {

using namespace wire;

void CommandHead::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(VER);
  out.push_back(TYPE);
}

void AuthenticateCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Authenticate}.WriteTo(out);
  out.insert(out.end(), TKN.begin(), TKN.end());
}

size_t AuthenticateCmd::Decode(std::span<const uint8_t> b, AuthenticateCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Authenticate, need, err)) return need;
  if (b.size() < 34) return 34;
  std::memcpy(out.TKN.data(), b.data() + 2, 32);
  return 34;
}

void ConnectCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Connect}.WriteTo(out);
  ADDR.WriteTo(out);
}

size_t ConnectCmd::Decode(std::span<const uint8_t> b, ConnectCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Connect, need, err)) return need;
  // DecodeAddress counts from its own subspan, so the two head bytes are added back, which also
  // keeps a short result above b.size().
  return 2 + DecodeAddress(b.subspan(2), false, out.ADDR);
}

void ResponseCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Response}.WriteTo(out);
  out.push_back(REP);
}

size_t ResponseCmd::Decode(std::span<const uint8_t> b, ResponseCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Response, need, err)) return need;
  if (b.size() < 3) return 3;
  out.REP = b[2];
  return 3;
}

void PacketCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Packet}.WriteTo(out);
  // LEN goes out as stored, not taken from DATA, so the caller must set it to DATA.size() or the
  // reader will split the bytes wrongly.
  Put32(out, ASSOC_ID);
  Put16(out, LEN);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

size_t PacketCmd::Decode(std::span<const uint8_t> b, PacketCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Packet, need, err)) return need;
  if (b.size() < 8) return 8;
  out.ASSOC_ID = Get32(b.data() + 2);
  out.LEN = Get16(b.data() + 6);
  // With an IPv6 address, at is 8 + 1 + 16 + 2 = 27; a LEN of 100 makes total 127, returned as the
  // need if b holds only 60. The fields set before such a return are not yet a whole packet.
  size_t at = 8 + DecodeAddress(b.subspan(8), false, out.ADDR);
  if (at > b.size()) return at;
  size_t total = at + out.LEN;
  if (total > b.size()) return total;
  out.DATA = b.subspan(at, out.LEN);
  return total;
}

void DissociateCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Dissociate}.WriteTo(out);
  Put32(out, ASSOC_ID);
}

size_t DissociateCmd::Decode(std::span<const uint8_t> b, DissociateCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Dissociate, need, err)) return need;
  if (b.size() < 6) return 6;
  out.ASSOC_ID = Get32(b.data() + 2);
  return 6;
}

namespace {

template <class T>
Result<T> readAll(std::span<const uint8_t> b) {
  T out;
  Error err;
  size_t n = T::Decode(b, out, err);
  // Checked before n, since a length means nothing once decoding has failed.
  if (err) return err;
  // No bytes at all gives the plain end-of-file error, a command cut short the unexpected one.
  // Bytes past n are ignored.
  if (n > b.size()) return b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  return out;
}

}  // namespace


Result<CommandHead> ReadCommandHead(std::span<const uint8_t> b) {
  if (b.size() < 2) return b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  return CommandHead{b[0], b[1]};
}
Result<AuthenticateCmd> ReadAuthenticate(std::span<const uint8_t> b) { return readAll<AuthenticateCmd>(b); }
Result<ConnectCmd> ReadConnect(std::span<const uint8_t> b) { return readAll<ConnectCmd>(b); }
Result<ResponseCmd> ReadResponse(std::span<const uint8_t> b) { return readAll<ResponseCmd>(b); }
Result<PacketCmd> ReadPacket(std::span<const uint8_t> b) { return readAll<PacketCmd>(b); }
Result<DissociateCmd> ReadDissociate(std::span<const uint8_t> b) { return readAll<DissociateCmd>(b); }

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  // The first 32 bytes of a 64-byte output are the standard digest.
  component::blake3::Hasher h;
  h.Update(token);
  return h.Finalize();
}

// Computed during static initialisation, so initialisers in other source files must not rely on
// it.
const size_t PacketOverheadEstimate = [] {
  PacketCmd p;
  p.ADDR = NewAddressAddrPort(AddrPort{IpAddr::V6({}), 0});
  return p.BytesLen();
}();

}  // namespace krav::transport::tuic::v4
