// The protocol sniffers and the dispatcher: HTTP and TLS over case tables,
// QUIC Initial packets sealed by the test, and the dispatcher over loopback
// TCP pairs and packets of a fake flow.
#include "component/sniffer/dispatcher.hpp"
#include "component/sniffer/quic.hpp"
#include "component/sniffer/sniffer.hpp"
#include "net/conn/buffered_conn.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/quic_initial.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace krav::component::sniffer {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVec;
using testsupport::ClientHello;
using testsupport::HelloShape;
using testsupport::InitialShape;

// Gives a view and not a copy: the text behind s must stay alive while the result is in use. A
// string literal does, and so do the requests in the case table below.
Bytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads exactly n bytes from p, so the caller must keep n within the array. Each byte becomes two
// lower-case digits (0x0a gives "0a"), which keeps leading zeros and lets whole keys be compared
// as text.
std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

TEST(SniffHTTP, HostHeaderCases) {
  // One request and its expected result. With an empty host the error text is compared in full, so
  // rewording a message in the sniffer breaks rows here.
  struct Case {
    std::string request;
    std::string host;  // empty: an error is expected
    std::string error;
  };
  // The rows separate input that may still become a request from input that cannot. "PUT" could be
  // the start of a longer request, so it asks for more data, while "BREW" is refused outright. The
  // same holds for TLS bytes: five of them still give the wait error, nine give a definite
  // refusal.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", ""},
      {"get / http/1.1\nhost: a.test\n\n", "a.test", ""},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nHOST: b.test \r\n\r\n", "b.test", ""},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost : example.com\r\n\r\n", "", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "", "address a:b:c: too many colons in address"},
      {"PUT", "", "not enough information for making a decision"},
      {"BREW / HTCPCP/1.0\r\n", "", "not an HTTP method"},
      {"\x16\x03\x01\x02\x10", "", "not enough information for making a decision"},
      {"\x16\x03\x01\x02\x10\x01\x02\x03\x0c", "", "not an HTTP method"},
      // The blank line ends the head, also with CR LF ends: body bytes are
      // never read as a Host header.
      {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: body.test\r\n", "", "not enough information for making a decision"},
      {"POST / HTTP/1.1\n\nHost: body.test\n", "", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: tail.test", "tail.test", ""},
  };
  for (const auto& c : cases) {
    auto got = SniffHTTP(B(c.request));
    // The streamed text after an ASSERT is evaluated only on failure. That is why *got may stand
    // here and got.error() in the other branch: each is read only when the result really holds
    // that side.
    if (c.host.empty()) {
      ASSERT_FALSE(got.ok()) << c.request << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.request;
    } else {
      ASSERT_TRUE(got.ok()) << c.request << ": " << got.error().Message();
      EXPECT_EQ(*got, c.host);
    }
  }
  // A complete head without a Host header must give the ErrNoClue value itself, which callers test
  // with Is, and not just the same text as in the table.
  EXPECT_TRUE(SniffHTTP(B("PUT / HTTP/1.1\r\n\r\n")).error().Is(ErrNoClue()));
  EXPECT_EQ(HTTPSniffer({}).Protocol(), "http1");
  EXPECT_EQ(HTTPSniffer({}, 1).Protocol(), "http2");
  EXPECT_EQ(HTTPSniffer({}, 7).Protocol(), "unknown");
}

TEST(SniffTLS, ServerNameCases) {
  // Wraps a ClientHello into a TLS record, so the rows below differ only in the shape of the
  // hello.
  auto record = [](const HelloShape& h) { return testsupport::TlsRecord(ClientHello(h)); };
  auto ok = record({"Example.Test"});
  auto got = SniffTLS(ok);
  ASSERT_TRUE(got.ok()) << got.err.Message();
  EXPECT_EQ(got.host, "Example.Test");  // no case change here
  EXPECT_EQ(SniffTLS(record({"short.test", 0, 0})).host, "short.test");

  // Too few bytes for the announced record: the length the dispatcher waits for.
  Bytes view(ok);
  // 60 bytes cover the five-byte record header, so the announced length is known although the body
  // is cut off. needAtLeast is the size of the whole record with its header, not the number of
  // bytes still missing. The error carries that number in its text and still answers to
  // Is(ErrNoClue()).
  auto part = SniffTLS(view.first(60));
  EXPECT_EQ(part.needAtLeast, ok.size());
  EXPECT_TRUE(part.err.Is(ErrNoClue()));
  EXPECT_EQ(part.err.Message(),
            fmt::format("not enough information for making a decision, need at least length: {}", ok.size()));

  struct Case {
    ByteVec data;
    const Error& err;
  };
  ByteVec notHello = ok;
  // Byte 5 is the first one after the five-byte record header, where the handshake type stands.
  // The change is made on a copy because ok, and the view over it, must keep the valid record.
  notHello[5] = 2;  // a ServerHello type byte is not looked at
  // Two bytes that fit a TLS header so far give ErrNoClue, since more may follow. The two six-byte
  // rows each break one header byte: the content type (0x17 instead of 0x16) and the major version
  // (0x02 instead of 0x03). A hello with an empty name counts as not TLS, one with a trailing dot
  // as not a ClientHello.
  Case cases[] = {
      {record({""}), ErrNotTLS()},
      {record({"dot.test."}), ErrNotClientHello()},
      {record({"odd.test", 0, 32, true}), ErrNotClientHello()},
      {ByteVec{0x16, 0x03}, ErrNoClue()},
      {ByteVec{0x17, 0x03, 0x03, 0x00, 0x01, 0x00}, ErrNotTLS()},
      {ByteVec{0x16, 0x02, 0x03, 0x00, 0x01, 0x00}, ErrNotTLS()},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(c.data);
    EXPECT_TRUE(r.err.Is(c.err)) << r.err.Message() << " vs " << c.err.Message();
  }
  EXPECT_EQ(SniffTLS(notHello).host, "Example.Test");
}

// Initial keys depend on nothing but the version and the client's destination connection id, so a
// fixed id must give these fixed values. If this test fails, look here before the reader test
// below, whose packets cannot be opened with wrong keys.
TEST(QuicKeys, MatchTheVersionOneVectors) {
  ByteVec dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  auto k = DeriveQuicInitialKeys(kQuicVersion1, dcid);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(Hex(k->key.data(), 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(k->iv.data(), 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(k->hp.data(), 16), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_FALSE(DeriveQuicInitialKeys(0x6b3343cf, dcid).ok());
}

// Feeds the datagrams to one reader, so state carries over from one to the next, and folds the end
// state into a string the tests can compare. A read error stops at once and gives "error: ...".
// Running out of datagrams before Done gives "waiting". A finished reader gives the host or "no
// name". Datagrams after Done are not read.
std::string ReadAll(const std::vector<ByteVec>& datagrams, Error* last = nullptr) {
  QuicInitialReader r;
  for (const auto& d : datagrams) {
    Error err = r.Read(d);
    if (last) *last = err;
    if (err) return "error: " + err.Message();
    if (r.Done()) break;
  }
  if (!r.Done()) return "waiting";
  return r.Host() ? *r.Host() : std::string("no name");
}

TEST(QuicInitialReader, ReadsNamesAcrossDatagramsAndEndsOnBadInput) {
  auto hello = ClientHello({"quic.test", 1500});
  InitialShape v1;
  EXPECT_EQ(ReadAll({testsupport::InitialWithHello(v1, hello)}), "quic.test");

  // The draft version and a one-byte packet number are tried together. The length of the packet
  // number lies under header protection, so the reader learns it only after removing the mask.
  InitialShape d29;
  d29.version = kQuicVersionDraft29;
  d29.pnLen = 1;
  EXPECT_EQ(ReadAll({testsupport::InitialWithHello(d29, hello)}), "quic.test");

  // Two datagrams, in either order.
  size_t k = 700;
  auto first = testsupport::SealInitial(v1, testsupport::CryptoFrame(0, hello.data(), k));
  // The first packet holds bytes 0 to 699 of the hello and this one the rest from offset 700.
  // CRYPTO frames carry their offset, which is what lets the reader accept them in reverse order
  // as well.
  auto second = testsupport::SealInitial(v1, testsupport::CryptoFrame(k, hello.data() + k, hello.size() - k));
  EXPECT_EQ(ReadAll({first, second}), "quic.test");
  EXPECT_EQ(ReadAll({second, first}), "quic.test");
  // A gap of one byte never completes the stream.
  auto gap = testsupport::SealInitial(v1, testsupport::CryptoFrame(k + 1, hello.data() + k + 1, hello.size() - k - 1));
  // The second packet starts at offset 701, so byte 700 is absent. That is not an error for the
  // reader: it stays unfinished, and giving up is left to its caller.
  EXPECT_EQ(ReadAll({first, gap}), "waiting");

  // A Handshake packet before the Initial one is skipped.
  InitialShape hs = v1;
  // In version 1 the long header type 0 is Initial and 2 is Handshake. The reader must pass over
  // this datagram without an error, otherwise ReadAll would stop before it reaches the Initial
  // one.
  hs.longType = 2;
  auto handshake = testsupport::SealInitial(hs, ByteVec{0x01});
  EXPECT_EQ(ReadAll({handshake, testsupport::InitialWithHello(v1, hello)}), "quic.test");

  // A changed byte fails authentication.
  auto changed = testsupport::InitialWithHello(v1, hello);
  // The byte lies near the end of the datagram, so the header still parses and the keys still
  // derive. The damage shows up when the payload is opened.
  changed[changed.size() - 30] ^= 1;
  EXPECT_EQ(ReadAll({changed}), "error: cipher: message authentication failed");

  // Not QUIC at all, another version, a short header, a DNS query.
  InitialShape v2 = v1;
  v2.version = 0x6b3343cf;
  ByteVec dns{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(ReadAll({ByteVec{}}), "error: not QUIC");
  // A header that is well formed up to its length field: long form, version 1, an 8-byte
  // destination id, an empty source id and an empty token. The length 0x41 0x00 is a two-byte
  // varint for 256, yet no byte follows it.
  EXPECT_EQ(ReadAll({ByteVec{0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x41, 0x00}}), "error: not QUIC");
  // The first bytes 0x12 here and 0x40 below have the top bit clear, so neither is a long header.
  // This gives a different error from the one for a long header that is broken further on.
  EXPECT_EQ(ReadAll({dns}), "error: not QUIC initial packet");
  EXPECT_EQ(ReadAll({ByteVec{0x40, 1, 2, 3}}), "error: not QUIC initial packet");

  // A packet length too small for the packet number and the tag is not
  // QUIC (no negative range), nor is a datagram beyond the working buffer.
  auto tiny = testsupport::InitialWithHello(v1, hello);
  // Offset of the length field: first byte, version, the two ids with a length byte each, and one
  // byte for the token length, which holds only while the token is empty. With an 8-byte
  // destination id and an empty source id it is 1 + 4 + 1 + 8 + 1 + 0 + 1 = 16.
  size_t lenAt = 1 + 4 + 1 + v1.dcid.size() + 1 + v1.scid.size() + 1;
  // 0x40 0x05 is the two-byte varint for 5. The tag takes 16 bytes and the packet number at least
  // one, so subtracting them from 5 would go below zero.
  tiny[lenAt] = 0x40;
  tiny[lenAt + 1] = 0x05;
  EXPECT_EQ(ReadAll({tiny}), "error: not QUIC");
  InitialShape huge = v1;
  huge.padTo = kQuicMaxDatagram + 1;
  EXPECT_EQ(ReadAll({testsupport::InitialWithHello(huge, hello)}), "error: not QUIC");
  EXPECT_EQ(ReadAll({testsupport::InitialWithHello(v2, hello)}), "error: not QUIC");

  // CRYPTO data beyond 16384 bytes.
  ByteVec far{0x06};
  testsupport::PutVarint(far, 16380);
  testsupport::PutVarint(far, 8);
  far.insert(far.end(), 8, 0);
  EXPECT_EQ(ReadAll({testsupport::SealInitial(v1, far)}), "error: short buffer");
  // Frames of other types than the Initial ones.
  EXPECT_EQ(ReadAll({testsupport::SealInitial(v1, ByteVec{0x08, 0x00})}), "error: not QUIC initial packet");
  // A ClientHello without a name ends reading too.
  EXPECT_EQ(ReadAll({testsupport::InitialWithHello(v1, ClientHello({""}))}), "error: not TLS header");
}

// Matchers over fixed lists.
struct Domains final : DomainMatcher {
  explicit Domains(std::vector<std::string> v) : names(std::move(v)) {}
  // Exact and case-sensitive on purpose for these tests: a match shows in which spelling the
  // dispatcher asked.
  bool MatchDomain(std::string_view d) const override {
    return std::find(names.begin(), names.end(), d) != names.end();
  }
  std::vector<std::string> names;
};
struct Ips final : IpMatcher {
  explicit Ips(std::vector<std::string> v) : ips(std::move(v)) {}
  // Compares the printed form of the address. The validity check comes first, so an unset address
  // matches no list.
  bool MatchIp(const IpAddr& ip) const override {
    return ip.IsValid() && std::find(ips.begin(), ips.end(), ip.String()) != ips.end();
  }
  std::vector<std::string> ips;
};

// Shared settings for the TCP tests. overrideDest goes into both kinds and decides whether a found
// name replaces the destination or is just recorded in SniffHost.
Config TlsHttpConfig(bool overrideDest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.ForceDnsMapping = true;
  // The second field stays empty in both entries. With that, the tests find TLS on port 443 and
  // HTTP on port 80, while 8443 is left alone.
  c.Sniffers[Type::TLS] = {overrideDest, {}};
  c.Sniffers[Type::HTTP] = {overrideDest, {}};
  return c;
}

Metadata Dest(uint16_t port, std::string host = {}) {
  Metadata m;
  m.SrcIP = IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = 40000;
  m.DstIP = IpAddr::V4(192, 0, 2, 7);
  m.DstPort = port;
  m.Host = std::move(host);
  return m;
}

struct SniffRun {
  SniffOutcome outcome;
  Metadata metadata;
  std::string rest;  // what the server end still reads: nothing was consumed
};

// The metadata is taken by value and changed in place by TCPSniff, then handed back in the result.
// The shared pointers are copied into the coroutine, which keeps the dispatcher and the connection
// alive while it is suspended.
awaitable<SniffRun> SniffOver(DispatcherPtr d, net::BufferedConnPtr conn, Metadata m, size_t expect) {
  SniffOutcome outcome = co_await d->TCPSniff(conn, m);
  SniffRun r;
  r.outcome = outcome;
  r.metadata = m;
  // A closed connection has nothing left to peek, and with expect 0 the caller says that no data
  // was sent. Otherwise the peek asks for all the bytes the client wrote, so a sniffer that
  // consumed some would be noticed.
  if (r.outcome != SniffOutcome::Closed && expect > 0) {
    auto peeked = co_await conn->Peek(expect);
    r.rest = testsupport::Text(peeked.data);
  }
  co_return r;
}

// The dispatcher over a loopback pair whose client writes parts with pauses.
SniffRun Sniff(const DispatcherPtr& d, Metadata m, std::vector<ByteVec> parts, std::chrono::milliseconds pause = 0ms) {
  auto pair = testsupport::MakeTcpPair();
  auto server = net::NewBufferedConn(pair.server);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // The client writes on its own thread because this one blocks in Await until sniffing ends. The
  // lambda holds references to locals of this function, so the thread must be joined before they
  // go away.
  std::thread writer([&] {
    for (size_t i = 0; i < parts.size(); ++i) {
      // The pause falls between parts; the first part is sent without delay.
      if (i) std::this_thread::sleep_for(pause);
      (void)testsupport::Await(pair.client->Write(parts[i]));
    }
  });
  auto r = testsupport::Await(SniffOver(d, server, std::move(m), total));
  // Joined before either end is closed, so that a late part is not written to a connection that
  // this function has already shut.
  writer.join();
  pair.client->Close();
  server->Close();
  return r;
}

ByteVec Text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

TEST(SnifferDispatcher, AppliesNamesAsTheSettingsSay) {
  // Mixed case on purpose. SniffTLS leaves the spelling as it is, so the lower-case result below
  // shows that the dispatcher does the folding.
  auto tls = testsupport::TlsRecord(ClientHello({"Sni.Test"}));
  auto d = *NewDispatcher(TlsHttpConfig());
  auto r = Sniff(d, Dest(443), {tls});
  EXPECT_EQ(r.outcome, SniffOutcome::Found);
  EXPECT_EQ(r.metadata.SniffHost, "sni.test");
  EXPECT_EQ(r.metadata.Host, "sni.test");
  // With the override the address is dropped, and the flow is then routed by its new name.
  EXPECT_FALSE(r.metadata.DstIP.IsValid());
  EXPECT_EQ(r.rest.size(), tls.size());  // peeked, not consumed

  // Another port is not sniffed.
  EXPECT_EQ(Sniff(d, Dest(8443), {tls}).outcome, SniffOutcome::NotFound);

  // Without override only SniffHost is set; the DNS mode becomes normal.
  auto keep = *NewDispatcher(TlsHttpConfig(false));
  auto m = Dest(80, "");
  m.DNSMode = DNSMode::FakeIP;
  r = Sniff(keep, m, {Text("GET / HTTP/1.1\r\nHost: web.test\r\n\r\n")});
  EXPECT_EQ(r.outcome, SniffOutcome::Found);
  EXPECT_EQ(r.metadata.SniffHost, "web.test");
  EXPECT_EQ(r.metadata.Host, "");
  EXPECT_EQ(r.metadata.DstIP.String(), "192.0.2.7");
  EXPECT_EQ(r.metadata.DNSMode, DNSMode::Normal);

  // A name given by the client is sniffed only when force-domain says so;
  // a skipped destination never is.
  Config forced = TlsHttpConfig();
  forced.ForceDomain = {std::make_shared<Domains>(std::vector<std::string>{"given.test"})};
  auto f = *NewDispatcher(forced);
  // The plain dispatcher leaves the given name alone, and the next line differs from this one only
  // in the force list.
  EXPECT_EQ(Sniff(d, Dest(443, "given.test"), {tls}).outcome, SniffOutcome::NotFound);
  EXPECT_EQ(Sniff(f, Dest(443, "given.test"), {tls}).metadata.Host, "sni.test");
  forced.SkipDstAddress = {std::make_shared<Ips>(std::vector<std::string>{"192.0.2.7"})};
  // The settings still force given.test, so this shows that a skipped destination wins over a
  // forced name.
  EXPECT_EQ(Sniff(*NewDispatcher(forced), Dest(443, "given.test"), {tls}).outcome, SniffOutcome::NotFound);
  Config skipSrc = TlsHttpConfig();
  skipSrc.SkipSrcAddress = {std::make_shared<Ips>(std::vector<std::string>{"127.0.0.1"})};
  EXPECT_EQ(Sniff(*NewDispatcher(skipSrc), Dest(443), {tls}).outcome, SniffOutcome::NotFound);
  // The mapping mode is sniffed with force-dns-mapping.
  auto mapped = Dest(443, "mapped.test");
  mapped.DNSMode = DNSMode::RedirHost;
  EXPECT_EQ(Sniff(d, mapped, {tls}).metadata.Host, "sni.test");

  // An address in the Host header, a skipped name and "." are not applied.
  testsupport::LogCapture logs;
  EXPECT_EQ(Sniff(d, Dest(80), {Text("GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n")}).outcome, SniffOutcome::NotFound);
  Config skip = TlsHttpConfig();
  // Spelled as the client sent it. The matcher is case-sensitive, so the skip list is evidently
  // asked with the name before it is folded to lower case.
  skip.SkipDomain = {std::make_shared<Domains>(std::vector<std::string>{"Sni.Test"})};
  EXPECT_EQ(Sniff(*NewDispatcher(skip), Dest(443), {tls}).outcome, SniffOutcome::NotFound);
  EXPECT_TRUE(logs.Has("[Sniffer] Skip sni[Sni.Test]"));

  // Defaults: not enabled; without kinds nothing is sniffed.
  EXPECT_FALSE((*NewDispatcher(Config{}))->Enable());
  Config none;
  none.Enable = true;
  none.ParsePureIp = true;
  EXPECT_EQ(Sniff(*NewDispatcher(none), Dest(443), {tls}).outcome, SniffOutcome::NotFound);
}

TEST(SnifferDispatcher, WaitsForTheRestOfAClientHello) {
  auto tls = testsupport::TlsRecord(ClientHello({"split.test", 600}));
  // The first 100 bytes hold the record header but not the whole record. The dispatcher can
  // therefore learn the full length from the first look and must wait through the pause for the
  // second part.
  ByteVec a(tls.begin(), tls.begin() + 100), b(tls.begin() + 100, tls.end());
  auto r = Sniff(*NewDispatcher(TlsHttpConfig()), Dest(443), {a, b}, 200ms);
  EXPECT_EQ(r.outcome, SniffOutcome::Found);
  EXPECT_EQ(r.metadata.Host, "split.test");
  EXPECT_EQ(r.rest.size(), tls.size());
}

TEST(SnifferDispatcher, SixFailuresEngageTheSkipCacheButForcedFlowsAreSniffed) {
  Config c = TlsHttpConfig();
  c.ForceDomain = {std::make_shared<Domains>(std::vector<std::string>{"forced.test"})};
  auto d = *NewDispatcher(c);
  testsupport::LogCapture logs;
  // The text starts with neither a TLS record byte nor an HTTP method, so both kinds can refuse it
  // instead of waiting for more.
  auto junk = Text("\x01\x02junk that is neither TLS nor HTTP");
  // Each run opens a new connection, but the metadata is equal, so all six failures land on one
  // cache entry. The sixth run starts with a count of 5 and is still sniffed; from a count of 6
  // on, sniffing is skipped.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Sniff(d, Dest(443), {junk}).outcome, SniffOutcome::NotFound);
  EXPECT_EQ(d->FailureCount(Dest(443)), 6);
  EXPECT_EQ(logs.Count("[Sniffer] All sniffing sniff failed with from [127.0.0.1:40000] to [192.0.2.7:443]",
                       log::LogLevel::DEBUG),
            6);
  // The seventh is skipped even though it would be readable.
  auto tls = testsupport::TlsRecord(ClientHello({"late.test"}));
  EXPECT_EQ(Sniff(d, Dest(443), {tls}).outcome, SniffOutcome::NotFound);
  EXPECT_TRUE(logs.Has("[Sniffer] Skip sniffing[192.0.2.7:443] due to multiple failures"));
  // A forced flow is still sniffed; its failures are not counted.
  auto forced = Dest(443, "forced.test");
  EXPECT_EQ(Sniff(d, forced, {tls}).metadata.Host, "late.test");
  EXPECT_EQ(Sniff(d, Dest(443, "forced.test"), {junk}).outcome, SniffOutcome::NotFound);
  // A successful sniff clears the entry (here a forced flow's).
  EXPECT_EQ(d->FailureCount(Dest(443)), 0);
}

TEST(SnifferDispatcher, ClosesASilentClientAfterTheWait) {
  auto d = *NewDispatcher(TlsHttpConfig());
  testsupport::LogCapture logs;
  auto pair = testsupport::MakeTcpPair();
  auto server = net::NewBufferedConn(pair.server);
  auto start = std::chrono::steady_clock::now();
  // Nothing is written by the client, and the expected size 0 keeps SniffOver from peeking at a
  // connection that is already closed.
  auto r = testsupport::Await(SniffOver(d, server, Dest(443), 0));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, SniffOutcome::Closed);
  // The lower bound shows that the dispatcher really waited for data. The upper one is loose, so
  // that a slow machine does not fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(logs.Count("[Sniffer] [192.0.2.7] [tls] may not have any sent data, Consider adding skip",
                       log::LogLevel::ERROR),
            1);
  // Counted twice: by the peek and by the failed sniff.
  EXPECT_EQ(d->FailureCount(Dest(443)), 2);
  // The client sees its connection end.
  uint8_t b[1];
  // The test has not closed the server end itself, so the failing read shows that the dispatcher
  // did.
  auto n = testsupport::Await(pair.client->Read(b));
  EXPECT_FALSE(n.ok());
  pair.client->Close();
}

TEST(SnifferDispatcher, RefusesAnUnknownKind) {
  Config c;
  c.Enable = true;
  // A value outside the known kinds, forced by the cast. Building the dispatcher must fail as a
  // whole and not drop the entry silently.
  c.Sniffers[static_cast<Type>(9)] = {};
  testsupport::LogCapture logs;
  auto d = NewDispatcher(c);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "unsupported sniffer");
  EXPECT_TRUE(logs.Has("Sniffer name[Unknown] is error"));
}

TEST(DomainName, Syntax) {
  for (auto ok : {"a.test", "x_y.test", "a-b.c", "example.com.", "1a.b2"}) EXPECT_TRUE(IsDomainName(ok)) << ok;
  // One character over the 63 that DNS allows in a label.
  static const std::string longLabel(64, 'a');
  // Hyphens are refused at either edge of a label but accepted inside one. A label may start with
  // a digit, yet four plain numbers are an address and not a name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view("a..b"),
                               std::string_view("-a.b"), std::string_view("a-.b"), std::string_view("1.2.3.4"),
                               std::string_view("a b"), std::string_view(longLabel)})
    EXPECT_FALSE(IsDomainName(bad)) << bad;
}

// A packet of a fake flow.
class TestPacket final : public UDPPacket {
 public:
  // Owns its bytes; the span from Data() is valid as long as the packet lives.
  explicit TestPacket(ByteVec d) : data_(std::move(d)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {}
  AddrPtr LocalAddr() const override { return std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 40000); }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }

 private:
  ByteVec data_;
};

class CountingSender final : public PacketSender {
 public:
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override { closed = true; }
  // Succeeds without touching the metadata, so any name the tests find afterwards was set by the
  // wrapper around this sender.
  awaitable<Error> DoSniff(Metadata&) override {
    sniffed = true;
    co_return Error();
  }
  awaitable<void> Process(PacketConnPtr, WriteBackProxyPtr) override { co_return; }
  IpAddr RestoreReadFrom(const IpAddr& from) override { return from; }
  void Send(PacketAdapterPtr) override { sent++; }

  // Atomic because DoSniff runs in a started coroutine while the test thread sends packets and
  // reads these values.
  std::atomic<int> sent{0};
  std::atomic<bool> sniffed{false}, closed{false};
};

PacketAdapterPtr Packet(const ByteVec& d, uint16_t port = 443) {
  return NewPacketAdapter(std::make_shared<TestPacket>(d), Dest(port));
}

// Holds its own reference to the sender and its own metadata. DoSniff fills that copy, and the
// result brings it back to the test thread; the error is dropped, as the tests judge the name.
awaitable<Metadata> DoSniffOf(PacketSenderPtr s, Metadata m) {
  (void)co_await s->DoSniff(m);
  co_return m;
}

TEST(SnifferDispatcher, QuicFlowsAreReadThroughTheWrapper) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::QUIC] = {true, {}};
  auto d = *NewDispatcher(c);
  auto hello = ClientHello({"Flow.Test", 1500});
  InitialShape v1;
  const size_t k = 800;
  auto first = testsupport::SealInitial(v1, testsupport::CryptoFrame(0, hello.data(), k));
  auto second = testsupport::SealInitial(v1, testsupport::CryptoFrame(k, hello.data() + k, hello.size() - k));

  // Another port keeps the sender; the flow's packets all pass the wrapper.
  auto inner = std::make_shared<CountingSender>();
  // The same pointer comes back, so a flow that is not sniffed pays for no wrapper.
  EXPECT_EQ(d->UDPSniff(Packet(first, 8443), inner), inner);
  auto wrapped = d->UDPSniff(Packet(first), inner);
  ASSERT_NE(wrapped, inner);
  wrapped->Send(Packet(first));
  auto waiting = testsupport::Start(DoSniffOf(wrapped, Dest(443)));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // one half is not enough
  wrapped->Send(Packet(second));
  auto m = testsupport::Get(waiting);
  EXPECT_EQ(m.SniffHost, "flow.test");
  EXPECT_EQ(m.Host, "flow.test");
  EXPECT_FALSE(m.DstIP.IsValid());
  // The wrapper adds to the inner sender's sniffing and does not replace it.
  EXPECT_TRUE(inner->sniffed);
  wrapped->Send(Packet(ByteVec{1, 2, 3}));  // after the end packets only pass
  // Two halves and the short packet make three. The packets given to UDPSniff are not among them:
  // that call decides on the wrapper but forwards nothing.
  EXPECT_EQ(inner->sent, 3);

  // Not QUIC: DoSniff returns at once, without a name.
  auto plain = d->UDPSniff(Packet(first), std::make_shared<CountingSender>());
  plain->Send(Packet(ByteVec{0x12, 0x34, 0x01, 0x00}));
  auto quick = testsupport::Start(DoSniffOf(plain, Dest(443)));
  // Two seconds is below the wait that the flow with a gap goes through further down, so being
  // ready here means that the refusal ended the wait early. The ASSERT also keeps get() from
  // blocking.
  ASSERT_EQ(quick.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(quick.get().SniffHost, "");

  // A gap: the flow is routed without a name after the wait.
  auto gapped = d->UDPSniff(Packet(first), std::make_shared<CountingSender>());
  gapped->Send(Packet(first));
  auto start = std::chrono::steady_clock::now();
  // Only the first 800 bytes of the hello were sent, so the name cannot be completed and the wait
  // has to run out.
  auto late = testsupport::Await(DoSniffOf(gapped, Dest(443)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_EQ(late.SniffHost, "");
  gapped->Close();
}

}  // namespace
}  // namespace krav::component::sniffer
