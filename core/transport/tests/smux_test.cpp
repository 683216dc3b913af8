// The multiplexer's frames and sessions: headers against the npm packages
// @hazae41/smux and yamux-js (a real yamux peer), bounds on what a carrier
// may make a session hold, bad frames, and pacing of the carrier socket.
#include "component/tests/oracles/oracle.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/tcp.hpp"
#include "transport/smux/carrier.hpp"
#include "transport/smux/frame.hpp"
#include "transport/smux/session.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

namespace krav::transport::smux {
namespace {

using namespace krav::testsupport;
namespace oracle = krav::testsupport::oracle;

// The npm packages: $KRAV_ORACLE_MODULES, else the tree's node-oracles.
std::string Modules() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("KRAV_ORACLE_MODULES"); env && *env) return env;
  return oracle::Modules().string();
}

// Gives the reason to skip a test, or an empty string when node, the source tree and the package
// are all there. The tree is looked for before the package, as the scripts come from it even when
// the modules are elsewhere.
std::string Missing(const std::string& package) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (oracle::SourceRoot().empty()) return "source tree not found (set KRAV_SOURCE_DIR)";
  if (!std::filesystem::exists(std::filesystem::path(Modules()) / package / "package.json"))
    return "npm package " + package + " is missing (run scripts/setup.sh or set KRAV_ORACLE_MODULES)";
  return {};
}

std::string Script(const std::string& name) {
  return (oracle::SourceRoot() / "core/transport/tests/oracles" / name).string();
}

// Each script gets the module directory as its first argument, ahead of those passed here. A run
// that fails gives no value, so callers check has_value before they parse the output.
std::optional<std::string> RunNode(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{Modules()};
  all.insert(all.end(), args.begin(), args.end());
  return oracle::RunScript(Script(script), all);
}

// The header's length field has 16 bits, so a payload must stay below 65536 bytes for the length
// to agree with what is appended.
std::vector<uint8_t> SmuxFrame(SmuxCmd cmd, uint32_t stream, std::string_view payload) {
  auto h = EncodeSmux({kSmuxVersion, cmd, uint16_t(payload.size()), stream});
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(SmuxFrames, MatchTheNpmReader) {
  if (auto why = Missing("@hazae41/smux"); !why.empty()) GTEST_SKIP() << why;
  std::vector<uint8_t> bytes;
  // The stream number 0x01020304 has four different bytes, so a reader with another byte order
  // would give another number. The 300-byte payload needs both bytes of the length field and comes
  // back as 600 hex digits.
  for (auto f : {SmuxFrame(SmuxCmd::Syn, 1, ""), SmuxFrame(SmuxCmd::Psh, 1, "hello"),
                 SmuxFrame(SmuxCmd::Psh, 0x01020304, std::string(300, 'x')), SmuxFrame(SmuxCmd::Fin, 1, ""),
                 SmuxFrame(SmuxCmd::Nop, 0, "")})
    bytes.insert(bytes.end(), f.begin(), f.end());
  auto out = RunNode("smux_segments.mjs", {"decode", oracle::Hex(bytes)});
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> lines;
  // The last line may lack its newline. Then find gives npos, substr takes what is left, and at
  // moves to the end to stop the loop.
  for (size_t at = 0; at < out->size();) {
    size_t nl = out->find('\n', at);
    lines.push_back(out->substr(at, nl - at));
    at = nl == std::string::npos ? out->size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << *out;
  EXPECT_EQ(oracle::Field(lines[1], "command"), "2");
  EXPECT_EQ(oracle::Field(lines[1], "fragment"), oracle::Hex(std::string("hello")));
  EXPECT_EQ(oracle::Field(lines[2], "stream"), std::to_string(0x01020304));
  EXPECT_EQ(oracle::Field(lines[2], "fragment").size(), 600u);
  EXPECT_EQ(oracle::Field(lines[3], "command"), "1");
  EXPECT_EQ(oracle::Field(lines[4], "version"), "1");

  // The other direction, with four arguments a frame: version, command, stream and payload in hex.
  // This asks for a PSH with "abc" and an empty FIN, both on stream 7.
  auto enc = RunNode("smux_segments.mjs", {"encode", "1", "2", "7", oracle::Hex(std::string("abc")), "1", "1", "7", ""});
  ASSERT_TRUE(enc.has_value());
  auto raw = oracle::Unhex(oracle::Field(*enc, "hex"));
  ASSERT_EQ(raw.size(), 2 * kSmuxHeaderSize + 3);
  auto psh = DecodeSmux(std::span<const uint8_t>(raw.data(), kSmuxHeaderSize));
  ASSERT_TRUE(psh.ok()) << psh.error().Message();
  EXPECT_EQ(psh->Cmd, SmuxCmd::Psh);
  EXPECT_EQ(psh->Stream, 7u);
  EXPECT_EQ(psh->Length, 3u);
  // The second frame starts after the first one's header and its 3 bytes of payload.
  auto fin = DecodeSmux(std::span<const uint8_t>(raw.data() + kSmuxHeaderSize + 3, kSmuxHeaderSize));
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->Cmd, SmuxCmd::Fin);
}

TEST(SmuxFrames, HeadersAreChecked) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Smux numbers are little-endian, so the 5, 0 of the third case is a length of 5. Each row is
  // wrong in one way only, so its message names the check that refused it.
  const Case smux[] = {
      {{2, 2, 0, 0, 1, 0, 0, 0}, "smux: invalid protocol version 2"},
      {{1, 9, 0, 0, 1, 0, 0, 0}, "smux: invalid command 9"},
      {{1, 0, 5, 0, 1, 0, 0, 0}, "smux: command 0 with a payload"},
      {{1, 2}, "smux: short header"},
  };
  for (const auto& c : smux) {
    auto r = DecodeSmux(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Yamux numbers are big-endian: the last four bytes 0, 0x20, 0, 0 are 0x00200000 = 2097152,
  // twice the largest data frame allowed.
  const Case yamux[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid protocol version 1"},
      {{0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid message type 7"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0x20, 0, 0}, "yamux: data frame of 2097152 bytes exceeds 1048576"},
  };
  for (const auto& c : yamux) {
    auto r = DecodeYamux(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // SYN and ACK together give the flags 0x0003. Stream and length have different bytes throughout,
  // so a swapped order or swapped fields would change the hex.
  auto y = EncodeYamux({kYamuxVersion, YamuxType::WindowUpdate, kYamuxSyn | kYamuxAck, 0x0a0b0c0d, 0x01020304});
  EXPECT_EQ(oracle::Hex(y), "000100030a0b0c0d01020304");
}

awaitable<Result<std::string>> EchoOn(SessionPtr s, std::string text) {
  auto st = co_await s->Open();
  if (!st.ok()) co_return st.error();
  StreamConnPtr c = *st;
  std::string copy = text;
  auto w = co_await c->Write(Bytes(copy));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  auto r = co_await net::ReadFull(*c, b);
  (void)c->Close();
  if (!r.ok()) co_return r.error();
  co_return Text(b);
}

TEST(YamuxFrames, MatchTheNpmCodec) {
  if (auto why = Missing("yamux-js"); !why.empty()) GTEST_SKIP() << why;
  // 0xdeadbeef and 0xffffffff lie above the signed 32-bit range, so a codec that treats length or
  // stream as signed prints a different number.
  const YamuxHeader headers[] = {
      {kYamuxVersion, YamuxType::Data, kYamuxSyn, 1, 5},
      {kYamuxVersion, YamuxType::WindowUpdate, kYamuxAck | kYamuxFin, 0x0a0b0c0d, 0x01020304},
      {kYamuxVersion, YamuxType::Ping, kYamuxSyn, 0, 0xdeadbeef},
      {kYamuxVersion, YamuxType::GoAway, 0, 0, 2},
      {kYamuxVersion, YamuxType::Data, kYamuxRst, 0xffffffff, 0},
  };
  // All headers go to the decoder in one run, which prints one line for each in the same order.
  // The loop below walks the lines and the headers together.
  std::vector<std::string> args = {"decode"};
  for (const auto& h : headers) args.push_back(oracle::Hex(EncodeYamux(h)));
  auto out = RunNode("yamux_headers.mjs", args);
  ASSERT_TRUE(out.has_value());
  size_t at = 0;
  for (const auto& h : headers) {
    size_t nl = out->find('\n', at);
    ASSERT_NE(nl, std::string::npos) << *out;
    std::string line = out->substr(at, nl - at);
    at = nl + 1;
    EXPECT_EQ(oracle::Field(line, "type"), std::to_string(int(h.Type)));
    EXPECT_EQ(oracle::Field(line, "flags"), std::to_string(h.Flags));
    EXPECT_EQ(oracle::Field(line, "stream"), std::to_string(h.Stream));
    EXPECT_EQ(oracle::Field(line, "length"), std::to_string(h.Length));

    // The reverse check: the npm package encodes the same fields, and our decoder has to find them
    // again.
    auto enc = RunNode("yamux_headers.mjs", {"encode", "0", std::to_string(int(h.Type)), std::to_string(h.Flags),
                                             std::to_string(h.Stream), std::to_string(h.Length)});
    ASSERT_TRUE(enc.has_value());
    auto raw = oracle::Unhex(oracle::Field(*enc, "hex"));
    auto back = DecodeYamux(raw);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Type, h.Type);
    EXPECT_EQ(back->Flags, h.Flags);
    EXPECT_EQ(back->Stream, h.Stream);
    EXPECT_EQ(back->Length, h.Length);
  }
}

// Sessions end with a clear error on frames they cannot accept.
TEST(MuxSession, BadFramesEndTheSession) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Three parts end up in this buffer: the frame that opens stream 1, the header of a data frame,
  // and its body of 262145 zero bytes, 262169 bytes in all.
  std::vector<uint8_t> pastWindow =
      {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};  // SYN data of 0 bytes opens stream 1
  // One byte more than the window, yet far below the 1048576 that the header check allows. The
  // frame therefore passes decoding, and the window rule is what refuses it.
  auto big = EncodeYamux({kYamuxVersion, YamuxType::Data, 0, 1, kYamuxInitialWindow + 1});
  pastWindow.insert(pastWindow.end(), big.begin(), big.end());
  pastWindow.resize(pastWindow.size() + kYamuxInitialWindow + 1);
  const Case cases[] = {
      {"smux version", Protocol::Smux, {9, 0, 0, 0, 1, 0, 0, 0}, "smux: invalid protocol version 9"},
      {"yamux type", Protocol::Yamux, {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: invalid message type 9"},
      {"yamux window", Protocol::Yamux, pastWindow, "yamux: stream 1 sent 262145 bytes past its window of 262144"},
      {"yamux go away", Protocol::Yamux, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "yamux: the peer went away (code 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair();
    // The last argument tells the ends apart: false makes the accepting side, true the side that
    // opens streams.
    SessionPtr server = NewSession(pair.server, c.protocol, false);
    ASSERT_TRUE(Await(pair.client->Write(c.bytes)).ok());
    // Wait returns once the session has ended and gives the reason, so the message can be compared
    // without opening or accepting a stream.
    Error why = Await(server->Wait());
    EXPECT_EQ(why.Message(), c.error);
    EXPECT_TRUE(server->Closed());
  }
}

TEST(MuxSession, PeerStreamsAreBounded) {
  auto pair = MakeTcpPair();
  SessionPtr server = NewSession(pair.server, Protocol::Smux, false);
  std::vector<uint8_t> syns;
  // The bound is inclusive on purpose: with a limit of 1024 the loop sends 1025 SYNs, the last of
  // them one too many. The numbers 2 * i + 1 are odd and distinct, from 1 to 2049, so no SYN
  // repeats a stream.
  for (uint32_t i = 0; i <= kMaxPeerStreams; ++i) {
    auto f = SmuxFrame(SmuxCmd::Syn, 2 * i + 1, "");
    syns.insert(syns.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(Await(pair.client->Write(syns)).ok());
  Error why = Await(server->Wait());
  EXPECT_EQ(why.Message(), "mux: the peer opened more than 1024 streams");
}

// Both ends of a session on one TCP pair: streams the client opens are the
// server's accepted ones, in order, with their data and their end.
awaitable<Result<std::string>> AcceptAndReadAll(SessionPtr s) {
  auto st = co_await s->Accept();
  if (!st.ok()) co_return st.error();
  co_return co_await ReadAll(*st);
}

TEST(MuxSession, ClientAndServerEnds) {
  for (Protocol p : {Protocol::Smux, Protocol::Yamux}) {
    auto pair = MakeTcpPair();
    SessionPtr client = NewSession(pair.client, p, true);
    SessionPtr server = NewSession(pair.server, p, false);
    // The reader has to run before the client writes. 700000 bytes are more than yamux's first
    // window of 262144, so the writer depends on the other side reading and granting more.
    auto got = Start(AcceptAndReadAll(server));
    auto opened = Await(client->Open());
    ASSERT_TRUE(opened.ok());
    std::string data = RandomBytes(700000, 9);
    ASSERT_TRUE(Await((*opened)->Write(Bytes(data))).ok());
    // ReadAll returns only at the end of the stream, so without this half-close Get would wait on.
    ASSERT_TRUE((*opened)->CloseWrite().ok());
    auto r = Get(got);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 700000 bytes of random data.
    EXPECT_TRUE(*r == data);
    (void)client->Close();
    // Closing the client's session must end the server's as well, with some error as the reason;
    // which one is left open.
    Error why = Await(server->Wait());
    EXPECT_TRUE(why);
  }
}

TEST(MuxCarrier, PacingCapsTheSocket) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(PaceSocket(pair.client, 1'000'000));
  auto* tcp = dynamic_cast<net::socket::TcpConn*>(pair.client.get());
  StreamConnPtr cur = pair.client;
  // The pair's connection may be a wrapper, so the walk follows Upstream down to the TCP socket.
  // If there is none, cur becomes null, the loop stops and the assertion below fails.
  while (!tcp && cur) {
    cur = cur->Upstream();
    tcp = dynamic_cast<net::socket::TcpConn*>(cur.get());
  }
  ASSERT_NE(tcp, nullptr);
  // Linux keeps this rate in bytes per second as an unsigned long and fills the whole variable
  // when given room for it, so the type and len have to match.
  unsigned long rate = 0;
  socklen_t len = sizeof rate;
  ASSERT_EQ(::getsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &len), 0);
  EXPECT_EQ(rate, 1'000'000ul);
}

TEST(MuxCarrier, ProtocolNamesAndMarker) {
  // An empty name picks H2Mux as the default. Other names must match exactly, so "SMUX" in
  // capitals is unknown.
  EXPECT_EQ(*ParseProtocol(""), Protocol::H2Mux);
  EXPECT_EQ(*ParseProtocol("smux"), Protocol::Smux);
  EXPECT_EQ(*ParseProtocol("yamux"), Protocol::Yamux);
  EXPECT_EQ(ParseProtocol("SMUX").error().Message(), "unknown protocol: SMUX");
  // The marker is the host and port 444 together; the same host with another port is an ordinary
  // destination.
  EXPECT_TRUE(IsMarker("sp.mux.tarvix.invalid", 444));
  EXPECT_FALSE(IsMarker("sp.mux.tarvix.invalid", 443));
}

}  // namespace
}  // namespace krav::transport::smux
