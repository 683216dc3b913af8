/*
 * Exercises the SOCKS4 and SOCKS5 handshakes, the SOCKS address and UDP packet codecs and the
 * authenticator, mostly through tables of raw bytes and expected results. The server tests feed
 * scripted client bytes through a connected TCP pair and compare both the handshake result and the
 * bytes sent back, written as hex. The client tests run against the real server handshake or
 * against replies placed in the socket beforehand. Codec and authenticator tests call the
 * functions directly, except for the address reader, which needs a stream.
 */
#include "transport/socks4/socks4.hpp"
#include "transport/socks5/socks5.hpp"

#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport {
namespace {

using namespace std::string_literals;
using component::auth::AuthUser;
using component::auth::NewAuthenticator;
using testsupport::Bytes;
using testsupport::MakeTcpPair;
using testsupport::ReadAll;

// Writes the high nibble first, in lowercase and without separators, so the expected strings in
// the tables must have the same form: byte 0x5a becomes "5a".
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string Hex(const std::string& s) { return Hex(Bytes(s)); }

// Takes two digits at a time; a lone digit at the end is dropped, and std::stoi throws if a pair
// does not start with a hex digit.
std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// What the server wrote back, after the client sent input and closed.
struct ServerRun {
  socks5::ServerHandshakeResult result;
  std::string written;  // hex
};

// Plays the whole client side before the handshake runs, so the input must be small enough for the
// socket to hold while nobody reads it. Closing the write side makes a truncated input end in an
// error rather than a wait for more bytes. The server end is closed before ReadAll, which would
// otherwise find no end of stream.
ServerRun RunServer5(const std::string& input, component::auth::AuthenticatorPtr auth) {
  auto p = MakeTcpPair();
  EXPECT_TRUE(RunSync(p.client->Write(Bytes(input))).ok());
  (void)p.client->CloseWrite();
  ServerRun run{RunSync(socks5::ServerHandshake(*p.server, auth)), ""};
  (void)p.server->Close();
  run.written = Hex(RunSync(ReadAll(p.client)));
  return run;
}

TEST(Socks5Server, HandshakeTable) {
  auto users = NewAuthenticator({AuthUser{"u", "p"}});
  // The s suffix matters in these literals: it keeps the length, where a plain literal turned into
  // a string would stop at its first zero byte, here after 05 01.
  const std::string connect = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s;  // CONNECT 127.0.0.1:80
  // The bound address of the reply is the server end of the connection: 127.0.0.1 and a port.
  struct Case {
    std::string name, input;
    bool withUsers;
    // Only a prefix is compared because the bound port at the end of a success reply differs from
    // run to run. An empty prefix matches whatever was written.
    std::string replyPrefix;  // hex of what the server writes first
    std::string err, user, target;
    uint8_t command;
  };
  // Replies run together in the expected hex. For 050201000500, 0502 picks the user/password
  // method, 0100 accepts the login and 0500 starts the success reply. Likewise
  // 0500050000017f000001 is 0500 for no login, then 05000001 and the address 127.0.0.1. Name
  // lengths are counted by hand: 0x12 is 18, for the 9 letters of localhost, the zero byte and the
  // 8 characters of .ok.test.
  const Case cases[] = {
      {"no auth connect", "\x05\x01\x00"s + connect, false, "0500050000017f000001", "", "", "127.0.0.1:80", 1},
      {"only user/pass offered, no users: any pair passes", "\x05\x01\x02\x01\x01x\x01y"s + connect, false,
       "050201000500", "", "x", "127.0.0.1:80", 1},
      {"only none offered, users: no acceptable method", "\x05\x01\x00"s + connect, true, "05ff",
       "SOCKS no acceptable methods", "", "", 0},
      {"gssapi alone offered, no users: no acceptable method", "\x05\x01\x01"s + connect, false, "05ff",
       "SOCKS no acceptable methods", "", "", 0},
      {"nothing offered", "\x05\x00"s + connect, false, "05ff", "SOCKS no acceptable methods", "", "", 0},
      {"both offered, users: user/pass chosen", "\x05\x02\x00\x02\x01\x01u\x01p"s + connect, true,
       "050201000500", "", "u", "127.0.0.1:80", 1},
      {"greeting of version 4", "\x04\x01\x00"s + connect, false, "", "SOCKS version error", "", "", 0},
      {"request of version 4", "\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, false, "05000501",
       "SOCKS version error", "", "", 0},
      {"connect to port 0: not allowed", "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00"s, false,
       "05000502", "SOCKS error: 2", "", "127.0.0.1:0", 1},
      {"connect to a name with a NUL: host unreachable",
       "\x05\x01\x00\x05\x01\x00\x03\x12localhost\x00.ok.test\x00\x50"s, false, "05000504", "SOCKS error: 4", "",
       "localhost\x00.ok.test:80"s, 1},
      {"connect to an empty name: host unreachable", "\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50"s, false, "05000504",
       "SOCKS error: 4", "", ":80", 1},
      {"wrong password", "\x05\x01\x02\x01\x01u\x01q"s, true, "05020101", "auth failed", "u", "", 0},
      {"empty user name", "\x05\x01\x02\x01\x00"s, true, "05020101", "auth failed", "", "", 0},
      {"empty password", "\x05\x01\x02\x01\x01u\x00"s, true, "05020101", "auth failed", "u", "", 0},
      {"bind is refused with reply 7", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, false,
       "05000507", "SOCKS error: 7", "", "127.0.0.1:80", 2},
      {"address type 2 is refused with reply 8", "\x05\x01\x00\x05\x01\x00\x02\x00"s, false, "05000508",
       "SOCKS error: 8", "", "", 1},
      {"udp associate from port 0 is fine", "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, false,
       "0500050000017f000001", "", "", "0.0.0.0:0", 3},
      {"udp associate to a name", "\x05\x01\x00\x05\x03\x00\x03\x04host\x00\x35"s, false, "0500050000017f000001",
       "", "", "host:53", 3},
      {"short stream", "\x05\x02\x00"s, false, "", "unexpected EOF", "", "", 0},
  };
  for (const Case& c : cases) {
    // A null authenticator means that no login is required; a client offering just the password
    // method can then log in with an arbitrary pair.
    auto run = RunServer5(c.input, c.withUsers ? users : nullptr);
    EXPECT_EQ(run.written.substr(0, c.replyPrefix.size()), c.replyPrefix) << c.name;
    EXPECT_EQ(run.result.err ? run.result.err.Message() : "", c.err) << c.name;
    EXPECT_EQ(run.result.user, c.user) << c.name;
    EXPECT_EQ(run.result.target.String(), c.target) << c.name;
    EXPECT_EQ(run.result.command, c.command) << c.name;
  }
}

TEST(Socks5Server, AuthFailureIsTheSharedError) {
  auto run = RunServer5("\x05\x01\x02\x01\x01u\x01q"s, NewAuthenticator({AuthUser{"u", "p"}}));
  // Checks the identity of the error, not just its text as the table does, so that callers can
  // test for ErrAuth.
  EXPECT_TRUE(run.result.err.Is(socks5::ErrAuth()));
  auto bind = RunServer5("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, nullptr);
  // The reply number can be recovered from the error itself, without parsing its message.
  EXPECT_EQ(socks5::SocksErrorCode(bind.result.err), 7);
}

// Client against server, over one loopback connection.
TEST(Socks5Client, AgainstTheServer) {
  struct Case {
    std::string name;
    bool serverUsers;
    // With no user the client cannot answer a server that asks for a login, and it fails before
    // sending its request.
    std::optional<socks5::User> user;
    std::string err;
  };
  const Case cases[] = {
      {"no auth", false, std::nullopt, ""},
      {"user and password", true, socks5::User{"u", "p"}, ""},
      {"wrong password", true, socks5::User{"u", "x"}, "rejected username/password"},
      {"server needs a login, client has none", true, std::nullopt, "SOCKS need auth"},
  };
  for (const Case& c : cases) {
    auto p = MakeTcpPair();
    auto target = *socks5::ParseAddr("example.com:443");
    // The server must already be running when the client starts, because each side waits for the
    // other's answers; finishing one handshake before starting the other would hang.
    auto server = testsupport::Start(
        socks5::ServerHandshake(*p.server, c.serverUsers ? NewAuthenticator({AuthUser{"u", "p"}}) : nullptr));
    auto bound = RunSync(socks5::ClientHandshake(*p.client, target, socks5::CmdConnect, c.user));
    if (c.err.empty()) {
      ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().Message();
      // The bound address comes from the server's own end of the loopback connection, not from the
      // requested target.
      EXPECT_EQ(bound->Host(), "127.0.0.1") << c.name;
      auto r = testsupport::Get(server);
      EXPECT_FALSE(r.err) << c.name;
      // The name arrives as it was sent, with no lookup on the way: example.com:443 stays a name.
      EXPECT_EQ(r.target, target) << c.name;
    } else {
      // The client's message is its own and differs from the server's: a wrong password reads
      // "auth failed" there. Closing the client before collecting the server's result lets a
      // handshake that is still reading come to an end.
      ASSERT_FALSE(bound.ok()) << c.name;
      EXPECT_EQ(bound.error().Message(), c.err) << c.name;
      (void)p.client->Close();
      (void)testsupport::Get(server);
    }
  }
}

TEST(Socks5Client, RefusedRequestFailsWithItsCode) {
  auto p = MakeTcpPair();
  // Both server answers are queued before the client starts, so no server task is needed; the
  // client's own bytes just stay unread. 05 00 accepts no login, then 05 05 opens a refusal with
  // code 5, followed by an all-zero IPv4 address and port.
  EXPECT_TRUE(RunSync(p.server->Write(Bytes("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s))).ok());
  auto r = RunSync(socks5::ClientHandshake(*p.client, *socks5::ParseAddr("1.2.3.4:5"), socks5::CmdConnect, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "SOCKS error: 5");
  auto other = MakeTcpPair();
  // The version byte is checked on the very first answer, so two bytes are enough to end this
  // handshake.
  EXPECT_TRUE(RunSync(other.server->Write(Bytes("\x04\x00"s))).ok());
  auto v = RunSync(socks5::ClientHandshake(*other.client, *socks5::ParseAddr("1.2.3.4:5"), socks5::CmdConnect, {}));
  EXPECT_EQ(v.error().Message(), "SOCKS version error");
  auto noAuth = MakeTcpPair();
  // Method 0xff says that none of the offered methods is acceptable, which the client reports as a
  // need for a login.
  EXPECT_TRUE(RunSync(noAuth.server->Write(Bytes("\x05\xff"s))).ok());
  auto n = RunSync(socks5::ClientHandshake(*noAuth.client, *socks5::ParseAddr("1.2.3.4:5"), socks5::CmdConnect, {}));
  EXPECT_EQ(n.error().Message(), "SOCKS need auth");
}

TEST(Socks5Addr, ParseAndText) {
  struct Case {
    std::string text;
    // The encoding is a type byte (01 for IPv4, 03 for a name, 04 for IPv6), the address and a
    // big-endian port, so 443 ends in 01bb. A name carries a one-byte length, hence 255 characters
    // pass and 256 are refused.
    std::string hex;  // "" for none
    // Differs from the input where parsing normalises it: an IPv4-mapped IPv6 address becomes
    // plain IPv4, type 01.
    std::string back;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "01010203040050", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", "01010203040050", "1.2.3.4:80"},
      {"[2001:db8::1]:443", "0420010db8000000000000000000000001" "01bb", "[2001:db8::1]:443"},
      {"example.com:53", "030b6578616d706c652e636f6d0035", "example.com:53"},
      {"a:b:1", "", ""},
      {"host:65536", "", ""},
      {"host:-1", "", ""},
      {"host", "", ""},
      {std::string(255, 'h') + ":1", "03ff" + Hex(std::string(255, 'h')) + "0001", std::string(255, 'h') + ":1"},
      {std::string(256, 'h') + ":1", "", ""},
  };
  for (const Case& c : cases) {
    auto a = socks5::ParseAddr(c.text);
    if (c.hex.empty()) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(Hex(a->Bytes()), c.hex) << c.text;
    EXPECT_EQ(a->String(), c.back) << c.text;
  }
  // A name with a colon is bracketed in the text form.
  EXPECT_EQ(socks5::AddrString(Unhex("0303613a620050")), "[a:b]:80");
}

TEST(Socks5Addr, FromValuesAndSocketAddresses) {
  EXPECT_EQ(Hex(socks5::AddrFromStdAddrPort({*IpAddr::Parse("1.2.3.4"), 80}).Bytes()), "01010203040050");
  // Unlike ParseAddr, this conversion keeps an IPv4-mapped address as 16 bytes of type 04.
  EXPECT_EQ(Hex(socks5::AddrFromStdAddrPort({*IpAddr::Parse("::ffff:1.2.3.4"), 80}).Bytes()),
            "0400000000000000000000ffff010203040050");
  // A default IpAddr is encoded as the all-zero IPv6 address, not refused.
  EXPECT_EQ(Hex(socks5::AddrFromStdAddrPort({IpAddr(), 1}).Bytes()), "04" + std::string(32, '0') + "0001");
  auto tcp = std::make_shared<TcpAddr>(*IpAddr::Parse("::ffff:10.0.0.1"), 8080);
  // Here the mapped address does come out as plain IPv4, in contrast to AddrFromStdAddrPort above.
  EXPECT_EQ(socks5::ParseAddrToSocksAddr(tcp)->String(), "10.0.0.1:8080");
  EXPECT_FALSE(socks5::ParseAddrToSocksAddr(nullptr));
  auto named = std::make_shared<SocksAddr>(SocksAddr::FromHost("example.org", 25, "tcp"));
  EXPECT_EQ(socks5::ParseAddrToSocksAddr(named)->String(), "example.org:25");
}

// Sends the same address twice in a row and reads it once with each function. The second read can
// only match if ReadAddr consumed exactly the bytes of the first address and left the rest in the
// stream.
TEST(Socks5Addr, ReadAddrForms) {
  for (std::string hex : {"01010203040050", "030b6578616d706c652e636f6d0035",
                          "0420010db800000000000000000000000101bb"}) {
    auto p = MakeTcpPair();
    auto bytes = Unhex(hex);
    EXPECT_TRUE(RunSync(p.client->Write(bytes)).ok());
    EXPECT_TRUE(RunSync(p.client->Write(bytes)).ok());
    std::vector<uint8_t> buf(socks5::MaxAddrLen);
    auto a = RunSync(socks5::ReadAddr(*p.server, buf));
    ASSERT_TRUE(a.ok()) << hex;
    EXPECT_EQ(Hex(*a), hex);
    auto b = RunSync(socks5::ReadAddr0(*p.server));
    ASSERT_TRUE(b.ok()) << hex;
    EXPECT_EQ(Hex(b->Bytes()), hex);
  }
  auto p = MakeTcpPair();
  // Nothing is sent on this connection, so the size of the buffer has to be rejected before any
  // read; otherwise the call would wait.
  std::vector<uint8_t> small(10);
  EXPECT_EQ(RunSync(socks5::ReadAddr(*p.server, small)).error().Message(), "short buffer");
}

TEST(Socks5Udp, DecodeAndEncode) {
  struct Case {
    // A packet is two reserved zero bytes, a fragment byte that must be zero, an address and the
    // payload. In 000000030161003568, 03 01 61 is the one-letter name a, 0035 is port 53 and 68 is
    // the payload h. The row with 0309 fails because it promises 9 name bytes and only 4 bytes
    // follow.
    std::string hex, err, addr, payload;
  };
  const Case cases[] = {
      {"00000001010203040035" "6869", "", "1.2.3.4:53", "hi"},
      {"000000030161003568", "", "a:53", "h"},
      {"00000001", "insufficient length of packet", "", ""},
      {"0001000101020304003568", "reserved fields should be zero", "", ""},
      {"0000010101020304003568", "discarding fragmented payload", "", ""},
      {"000000030961620035", "failed to read UDP header", "", ""},
      {"00000002000000", "failed to read UDP header", "", ""},
  };
  for (const Case& c : cases) {
    auto bytes = Unhex(c.hex);
    auto r = socks5::DecodeUDPPacket(bytes);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.hex;
      EXPECT_EQ(r.error().Message(), c.err) << c.hex;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.hex << ": " << r.error().Message();
    EXPECT_EQ(socks5::AddrString(r->addr), c.addr);
    EXPECT_EQ(testsupport::Text(r->payload), c.payload);
    // The payload points into the input buffer, at its last bytes, so a caller must keep that
    // buffer alive and unchanged while using the payload.
    EXPECT_EQ(r->payload.data(), bytes.data() + bytes.size() - c.payload.size()) << "payload is a view";
    // Encoding the decoded parts must give back the same bytes, which checks both directions with
    // one table.
    auto back = socks5::EncodeUDPPacket(*socks5::ParseAddr(c.addr), Bytes(c.payload));
    EXPECT_EQ(Hex(*back), c.hex);
  }
  // A default Addr holds no address, and encoding must report that rather than build a packet
  // without one.
  EXPECT_EQ(socks5::EncodeUDPPacket(socks5::Addr(), {}).error().Message(), "address is invalid");
}

struct Run4 {
  socks4::ServerHandshakeResult result;
  std::string written;
};

// Follows the same order as RunServer5: send everything, end the input, run the handshake, then
// close the server so that ReadAll can finish.
Run4 RunServer4(const std::string& input, component::auth::AuthenticatorPtr auth) {
  auto p = MakeTcpPair();
  EXPECT_TRUE(RunSync(p.client->Write(Bytes(input))).ok());
  (void)p.client->CloseWrite();
  Run4 run{RunSync(socks4::ServerHandshake(*p.server, auth)), ""};
  (void)p.server->Close();
  run.written = Hex(RunSync(ReadAll(p.client)));
  return run;
}

TEST(Socks4Server, HandshakeTable) {
  // A SOCKS4 request carries a user id but no password, so the account is listed with an empty
  // one.
  auto users = NewAuthenticator({AuthUser{"alice", ""}});
  struct Case {
    std::string name, input;
    bool withUsers;
    // Compared in full, because the reply repeats the port and address of the request and holds
    // nothing that varies; an empty string therefore means that no reply was sent. In
    // 005a005001020304, 5a grants the request, 0050 is port 80 and 01020304 the address. An
    // unknown user gets 5d instead.
    std::string reply, err, target, user;
  };
  // The longest user id accepted is 256 bytes, not counting the closing zero; one more byte ends
  // the handshake without a reply.
  const std::string longId(256, 'u');
  const Case cases[] = {
      {"connect", "\x04\x01\x00\x50\x01\x02\x03\x04me\x00"s, false, "005a005001020304", "", "1.2.3.4:80", "me"},
      {"4a with a name", "\x04\x01\x00\x50\x00\x00\x00\x01\x00" "example.com\x00"s, false, "005a005000000001", "",
       "example.com:80", ""},
      {"0.0.0.0 reads no name", "\x04\x01\x00\x50\x00\x00\x00\x00\x00"s, false, "005a005000000000", "", "0.0.0.0:80",
       ""},
      {"user id of 256 bytes", "\x04\x01\x00\x50\x01\x02\x03\x04"s + longId + "\0"s, false, "005a005001020304", "",
       "1.2.3.4:80", longId},
      {"user id of 257 bytes", "\x04\x01\x00\x50\x01\x02\x03\x04"s + longId + "u\0"s, false, "",
       "readUntilNull: data too long", "", ""},
      {"version", "\x05\x01\x00\x50\x01\x02\x03\x04\x00"s, false, "", "version code mismatched", "", ""},
      {"bind", "\x04\x02\x00\x50\x01\x02\x03\x04\x00"s, false, "", "command not supported", "", ""},
      {"known user", "\x04\x01\x00\x50\x01\x02\x03\x04" "alice\x00"s, true, "005a005001020304", "", "1.2.3.4:80",
       "alice"},
      {"unknown user", "\x04\x01\x00\x50\x01\x02\x03\x04" "bob\x00"s, true, "005d005001020304",
       "request rejected because the client program and identd report different user-ids", "1.2.3.4:80", "bob"},
  };
  for (const Case& c : cases) {
    auto run = RunServer4(c.input, c.withUsers ? users : nullptr);
    EXPECT_EQ(run.written, c.reply) << c.name;
    EXPECT_EQ(run.result.err ? run.result.err.Message() : "", c.err) << c.name;
    EXPECT_EQ(run.result.target, c.target) << c.name;
    EXPECT_EQ(run.result.user, c.user) << c.name;
  }
  // The command is reported even when it is refused, so a caller can tell what was asked for.
  EXPECT_EQ(RunServer4("\x04\x02\x00\x50\x01\x02\x03\x04\x00"s, nullptr).result.command, 2);
}

TEST(Authenticator, ListsAndChecks) {
  // An empty list gives a null authenticator, the same value the handshakes take to mean that no
  // login is required.
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // The name u appears twice: Users lists both entries in order, but Verify goes by the later
  // password, so 3 is accepted and 1 is not.
  auto a = NewAuthenticator({{"u", "1"}, {"v", "2"}, {"u", "3"}});
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"u", "v", "u"}));
  EXPECT_TRUE(a->Verify("u", "3"));
  EXPECT_FALSE(a->Verify("u", "1"));
  // The whole password must match; one that merely begins with the stored 3 is refused.
  EXPECT_FALSE(a->Verify("u", "33"));
  // An unknown name fails even with an empty password, so it is not confused with an account whose
  // password is empty.
  EXPECT_FALSE(a->Verify("w", ""));
  EXPECT_TRUE(component::auth::alwaysValid()->Verify("any", "thing"));
}

}  // namespace
}  // namespace krav::transport
