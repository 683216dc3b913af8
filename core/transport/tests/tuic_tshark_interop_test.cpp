// tshark, an independent decoder of our QUIC, reads a TUIC exchange off a
// capture with the keys GnuTLS logged (SSLKEYLOGFILE): the datagram a
// client sent and the close codes and reasons the server answered with.
#include "testing/files.hpp"
#include "transport/tests/tuic_fixture.hpp"
#include "transport/tuic/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace krav::transport::tuic {
namespace {

using namespace testing;
using testsupport::Await;

// A client socket that keeps every datagram it sends and receives.
class Recording final : public DatagramConn {
 public:
  // For a sent datagram `peer` is the destination, for a received one the source. The bytes are
  // copied, since the spans belong to the caller's buffers.
  struct Datagram {
    bool out;
    AddrPort peer;
    std::vector<uint8_t> bytes;
  };
  explicit Recording(DatagramConnPtr pc) : pc_(std::move(pc)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await pc_->ReadFrom(b);
    // A failed read leaves nothing in the list, and `b` is cut to the length read, as the buffer
    // may be larger than the datagram.
    if (r.ok()) keep(false, r->second, b.first(r->first));
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // Kept before the send is awaited, so a reply can't come ahead of the datagram that caused it.
    // A datagram whose send fails is in the list too.
    keep(true, to, b);
    co_return co_await pc_->WriteTo(b, to);
  }
  Error Close() override { return pc_->Close(); }
  AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  std::vector<Datagram> Taken() {
    // Returns a copy made under the lock, so the caller can walk it while the connection goes on.
    // A later call may return more.
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  void keep(bool out, const AddrPtr& peer, std::span<const uint8_t> b) {
    std::lock_guard l(mu_);
    all_.push_back({out, *peer->GetAddrPort(), {b.begin(), b.end()}});
  }
  DatagramConnPtr pc_;
  std::mutex mu_;
  std::vector<Datagram> all_;
};

// Writes in the host's byte order, which pcap headers allow. The IP and UDP fields below are in
// network order and are set byte by byte instead.
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

// The datagrams as raw IPv4 packets in a pcap file.
std::string Pcap(const std::vector<Recording::Datagram>& all, AddrPort self) {
  std::string f;
  // The global header takes 24 bytes: magic, version 2.4, two zero words, the longest packet kept
  // and the link type. A reader learns the byte order of the other headers from the magic.
  put32(f, 0xa1b2c3d4);
  put16(f, 2);
  put16(f, 4);
  put32(f, 0);
  put32(f, 0);
  put32(f, 65535);
  put32(f, 101);  // raw IP
  // Time stamps are made up, one second apart; they show the order of the list, not when a
  // datagram passed.
  uint32_t t = 0;
  for (auto& d : all) {
    const AddrPort& src = d.out ? self : d.peer;
    const AddrPort& dst = d.out ? d.peer : self;
    // 20 bytes of IPv4 header and 8 of UDP, all zero at first. The UDP checksum stays zero, which
    // over IPv4 means that none was computed.
    std::vector<uint8_t> ip(28);
    size_t total = 28 + d.bytes.size();
    // Version 4 and a header of five 32-bit words, so 20 bytes.
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 17;
    // Both ends must be IPv4, as the header has four bytes for each.
    auto s4 = src.addr.As4(), d4 = dst.addr.As4();
    std::memcpy(&ip[12], s4.data(), 4);
    std::memcpy(&ip[16], d4.data(), 4);
    // The checksum adds the header's ten 16-bit words while its own two bytes are still zero,
    // folds the carries back in (0x1a2b3 becomes 0xa2b4) and stores the complement.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    ip[20] = uint8_t(src.port >> 8);
    ip[21] = uint8_t(src.port);
    ip[22] = uint8_t(dst.port >> 8);
    ip[23] = uint8_t(dst.port);
    // The UDP length counts its own header: 1200 bytes of QUIC give 1208.
    size_t udpLen = 8 + d.bytes.size();
    ip[24] = uint8_t(udpLen >> 8);
    ip[25] = uint8_t(udpLen);
    // Each record starts with seconds, microseconds, the length kept and the length on the wire.
    // The last two are equal, as nothing is cut.
    put32(f, ++t);
    put32(f, 0);
    put32(f, uint32_t(total));
    put32(f, uint32_t(total));
    f.append(reinterpret_cast<const char*>(ip.data()), ip.size());
    f.append(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
  }
  return f;
}

// Returns what the command wrote to standard output, or "" if it could not be started. The exit
// status is dropped, so callers judge by the text.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TuicTshark, ReadsTheCloseCodesAndTheDatagramsOffTheWire) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh)";
  testsupport::TempDir dir;
  std::string keys = (dir.path() / "keys.log").string();
  // GnuTLS opens the key log at its first session.
  ::setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  // A short limit, so that the silent client is closed soon.
  TuicServer s([](ServerOption& o) { o.AuthenticationTimeout = 200ms; });

  // One client sends a packet and a wrong password; another stays silent.
  auto failed = std::make_shared<Recording>(*net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}));
  auto silent = std::make_shared<Recording>(*net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}));
  auto c1 = s.Dial(failed);
  auto c2 = s.Dial(silent);
  ASSERT_TRUE(c1.ok() && c2.ok());
  v5::PacketCmd p;
  p.ASSOC_ID = 0x0102;
  p.PKT_ID = 0x0304;
  p.ADDR = NewAddressAddrPort(AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
  // `DATA` is a view, so the text needs a variable that lives until the last `Wire(p)`.
  std::string text = "tuic datagram";
  p.DATA = testsupport::Bytes(text);
  p.SIZE = uint16_t(text.size());
  // Sent before the wrong password, while the connection is still open.
  ASSERT_FALSE((*c1)->SendDatagram(Wire(p)));
  ASSERT_TRUE(Await(SendUni(*c1, V5Auth(**c1, kUser, "wrong"))).ok());
  EXPECT_EQ(Ended(*c1), "Application error 0xfffffff1 (remote): AuthenticationFailed");
  EXPECT_EQ(Ended(*c2), "Application error 0xfffffff2 (remote): AuthenticationTimeout");

  std::string pcap = (dir.path() / "tuic.pcap").string();
  auto self1 = *failed->LocalAddr()->GetAddrPort();
  auto self2 = *silent->LocalAddr()->GetAddrPort();
  auto a = failed->Taken(), b = silent->Taken();
  // A pcap file has one global header, so the second capture goes in without its first 24 bytes.
  std::string both = Pcap(a, self1) + Pcap(b, self2).substr(24);
  testsupport::WriteFile(pcap, both);
  // The server's port is picked at run time, so `-d` tells tshark to read it as QUIC. Its error
  // output is kept for the failure message.
  std::string out = RunCommand(fmt::format(
      "tshark -r {} -o tls.keylog_file:{} -d udp.port=={},quic -Y 'quic.cc.error_code.app || quic.dg' "
      "-T fields -e quic.cc.error_code.app -e quic.cc.reason_phrase -e quic.dg 2>&1",
      pcap, keys, s.port));
  std::vector<uint8_t> wire = Wire(p);
  std::string dgHex;
  for (uint8_t c : wire) dgHex += fmt::format("{:02x}", c);
  EXPECT_NE(out.find(dgHex), std::string::npos) << out;
  // tshark prints the code in decimal, 0xfffffff1 being 4294967281, and puts a tab between fields.
  EXPECT_NE(out.find("4294967281\tAuthenticationFailed"), std::string::npos) << out;
  EXPECT_NE(out.find("4294967282\tAuthenticationTimeout"), std::string::npos) << out;
}

// Our client's own close and a handshake without the server name, read by
// tshark: a closed client with nothing open closes at once with 0xfffffff0
// and the error's text; the Initial's ClientHello carries no server_name.
TEST(TuicTshark, AClosedClientsCloseAndAHelloWithoutTheName) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh)";
  testsupport::TempDir dir;
  std::string keys = (dir.path() / "keys.log").string();
  ::setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  TuicServer s;
  for (bool omit : {false, true}) {
    SCOPED_TRACE(omit);
    // Declared outside the hook, which fills it when the client dials; it is null until then.
    std::shared_ptr<Recording> rec;
    Dials dials;
    dials.Wrap = [&rec](DatagramConnPtr pc) {
      rec = std::make_shared<Recording>(pc);
      return rec;
    };
    dials.Edit = [omit](quic::Config& c) { c.OmitServerName = omit; };
    v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = kPassword;
    auto client = v5::NewClient(o, false, dials.Func(s));
    Metadata m;
    // The destination inside TUIC, not the TLS name: the ClientHello is expected to name
    // localhost.
    m.Host = "example.com";
    m.DstPort = 80;
    auto c = Await(client->DialContext(Context::Background(), m));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (void)(*c)->Close();
    client->Close();
    auto conn = dials.At(0);
    ASSERT_TRUE(testsupport::Eventually([&] { return !conn->Err().ok(); }));
    std::string pcap = (dir.path() / (omit ? "nosni.pcap" : "sni.pcap")).string();
    testsupport::WriteFile(pcap, Pcap(rec->Taken(), *rec->LocalAddr()->GetAddrPort()));
    // No key log is passed, as the keys of an Initial derive from bytes in the packet itself. The
    // output is compared whole, so tshark's messages are thrown away.
    std::string hello = RunCommand(fmt::format(
        "tshark -r {} -d udp.port=={},quic -Y 'tls.handshake.type == 1' -T fields "
        "-e tls.handshake.type -e tls.handshake.extensions_server_name 2>/dev/null",
        pcap, s.port));
    EXPECT_EQ(hello, omit ? "1\t\n" : "1\tlocalhost\n");
    if (omit) continue;
    // The close packet leaves just after the connection takes its error:
    // read the capture again until it holds it.
    std::string close;
    // Each try writes the file anew from the longer list. On timeout `close` holds the last output
    // for the message.
    EXPECT_TRUE(testsupport::Eventually([&] {
      testsupport::WriteFile(pcap, Pcap(rec->Taken(), *rec->LocalAddr()->GetAddrPort()));
      close = RunCommand(fmt::format(
          "tshark -r {} -o tls.keylog_file:{} -d udp.port=={},quic -Y 'quic.cc.error_code.app' "
          "-T fields -e quic.cc.error_code.app -e quic.cc.reason_phrase 2>&1",
          pcap, keys, s.port));
      return close.find("4294967280\ttuic: client closed") != std::string::npos;
    })) << close;
  }
}

}  // namespace
}  // namespace krav::transport::tuic
