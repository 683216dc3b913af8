// The OpenVPN client's pieces against tables: configuration and its
// refusals, the control codec, tls-crypt and its replay filter, reliable
// delivery, the TLS stream's message sizes, key records, the PRF, push
// replies, data packets and their replay window, LZO framing and the mux.
#include "testing/async.hpp"
#include "transport/openvpn/client.hpp"
#include "transport/openvpn/config.hpp"
#include "transport/openvpn/control.hpp"
#include "transport/openvpn/data.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace krav::transport::openvpn {
namespace {

using testsupport::Await;

// Gives a success a text of its own, so one table can hold accepted and refused cases alike.
std::string Msg(const Error& e) { return e ? e.Message() : "<ok>"; }

// A configuration that Prepare accepts, from which the tests change one thing or a few. The CA
// body is just AAAA, so Prepare looks at the PEM form and not for a real certificate. A username
// without a password is enough.
ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = "vpn.example";
  c.RemotePort = 1194;
  c.CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  c.Username = "alice";
  return c;
}

TEST(OpenVPNConfig, Normalisers) {
  struct Row {
    std::string (*fn)(std::string_view);
    std::string in, want;
  };
  // Names without a mapping come back as they were instead of failing: udp6 and SHA-256 stay, and
  // Prepare refuses them later. Empty input gives the default, and a bare aes-cbc gets the 128-bit
  // key size.
  const std::vector<Row> rows = {
      {normalizeProto, "TCP4-CLIENT", "tcp"}, {normalizeProto, " UDP ", "udp"},   {normalizeProto, "", "udp"},
      {normalizeProto, "udp6", "udp6"},       {normalizeProto, "tcp-client", "tcp"},
      {normalizeCipher, "aes-256-gcm", "AES-256-GCM"}, {normalizeCipher, "aes-cbc", "AES-128-CBC"},
      {normalizeCipher, "", "AES-128-GCM"},   {normalizeAuth, "sha-1", "SHA1"},   {normalizeAuth, "", "SHA256"},
      {normalizeAuth, "SHA-256", "SHA-256"},  {normalizeCompLZO, "Adaptive", "yes"}, {normalizeCompLZO, "no", "no"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.fn(r.in), r.want) << r.in;
}

TEST(OpenVPNConfig, PrepareAcceptsAndRefuses) {
  struct Row {
    const char* name;
    std::function<void(ClientConfig&)> change;
    std::string want;  // "" accepted
  };
  const std::string seven =
      "only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are "
      "supported";
  // A refused row breaks one rule of a good configuration, so the message shows which check fired.
  // Port 0 counts as missing, while a negative port or one above 65535 is out of range. The CA
  // text serves as a PEM block for cert and key, and 510 hex digits make 255 bytes, one short of a
  // static key.
  const std::vector<Row> rows = {
      {"valid", [](ClientConfig&) {}, ""},
      {"dev TUN", [](ClientConfig& c) { c.Dev = "TUN"; }, ""},
      {"dev tap", [](ClientConfig& c) { c.Dev = "tap"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"dev blanks", [](ClientConfig& c) { c.Dev = "  "; }, "unsupported openvpn dev \"\": only dev tun is supported"},
      {"udp6", [](ClientConfig& c) { c.Proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"BF-CBC", [](ClientConfig& c) { c.Cipher = "BF-CBC"; }, "unsupported openvpn cipher \"BF-CBC\": " + seven},
      {"SHA-256", [](ClientConfig& c) { c.Auth = "SHA-256"; },
       "unsupported openvpn auth \"SHA-256\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {"no host", [](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
      {"port 0", [](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      // Out of range is refused, never cut to 16 bits (65537 is not port 1).
      {"port 65536", [](ClientConfig& c) { c.RemotePort = 65536; }, "openvpn port 65536 is out of range 1-65535"},
      {"port 65537", [](ClientConfig& c) { c.RemotePort = 65537; }, "openvpn port 65537 is out of range 1-65535"},
      {"port -1", [](ClientConfig& c) { c.RemotePort = -1; }, "openvpn port -1 is out of range 1-65535"},
      {"port 65535", [](ClientConfig& c) { c.RemotePort = 65535; }, ""},
      {"no ca", [](ClientConfig& c) { c.CA = " \n"; }, "openvpn config requires inline <ca> block"},
      {"ca not pem", [](ClientConfig& c) { c.CA = "garbage"; }, "inline <ca> block is not PEM"},
      {"cert without key", [](ClientConfig& c) { c.Cert = c.CA; },
       "openvpn cert and key must both be set when using client certificate auth"},
      {"cert not pem", [](ClientConfig& c) { c.Cert = "x"; c.Key = c.CA; }, "inline <cert> block is not PEM"},
      {"key not pem", [](ClientConfig& c) { c.Cert = c.CA; c.Key = "x"; }, "inline <key> block is not PEM"},
      {"blank user", [](ClientConfig& c) { c.Username = "  "; },
       "openvpn requires either cert+key or username (auth-user-pass)"},
      {"user, empty password", [](ClientConfig& c) { c.Password.clear(); }, ""},
      {"ping 0", [](ClientConfig& c) { c.PingInterval = std::chrono::seconds(0); }, ""},
      {"ping -1", [](ClientConfig& c) { c.PingInterval = std::chrono::seconds(-1); },
       "openvpn ping interval must be positive"},
      {"ping-restart -1", [](ClientConfig& c) { c.PingRestart = std::chrono::seconds(-1); },
       "openvpn ping restart must be positive"},
      {"tls-crypt 255 bytes", [](ClientConfig& c) { c.TLSCrypt = std::string(510, 'a'); },
       "parse tls-crypt key: invalid static key length 255, expected 256 bytes"},
  };
  for (const auto& r : rows) {
    // A fresh copy for each row, because Prepare writes normalised values back, as the checks
    // after the loop show.
    ClientConfig c = Valid();
    r.change(c);
    EXPECT_EQ(Msg(c.Prepare()), r.want.empty() ? "<ok>" : r.want) << r.name;
  }
  ClientConfig c = Valid();
  c.Proto = "TCP4-CLIENT";
  c.Cipher = "aes-256-gcm";
  c.Auth = "sha-1";
  c.CompLZO = "Adaptive";
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Cipher, "AES-256-GCM");
  EXPECT_EQ(c.Auth, "SHA1");
  EXPECT_EQ(c.CompLZO, "yes");
  EXPECT_EQ(c.Dev, "tun");
}

TEST(OpenVPNConfig, AddressOptionsStringAndStaticKey) {
  ClientConfig c = Valid();
  c.RemoteHost = "2001:db8::1";
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:1194");
  c.RemoteHost = "192.0.2.1";
  EXPECT_EQ(c.RemoteAddress(), "192.0.2.1:1194");
  // The string is compared whole, order included. The transport shows up as UDPv4 or TCPv4_CLIENT,
  // and comp-lzo appears for yes and is left out for no.
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-256-GCM", "SHA256", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA256,keysize 256,"
            "key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-192-CBC", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-192-CBC,auth SHA1,"
            "keysize 128,key-method 2,tls-client");
  std::string block = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  // Sixteen lines of 32 hex digits give 256 bytes. Line i repeats digit i thirty times and ends in
  // AB, so byte 15 is 0xAB and byte 16 is 0x11; a decoder that lost a digit or took in a comment
  // line would shift these.
  for (int i = 0; i < 16; ++i) block += std::string(30, "0123456789abcdef"[i]) + "AB\n";
  block += "-----END OpenVPN Static key V1-----\n";
  auto k = DecodeStaticKey(block);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  ASSERT_EQ(k->size(), 256u);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[15], 0xAB);
  EXPECT_EQ((*k)[16], 0x11);
  EXPECT_FALSE(DecodeStaticKey("zz").ok());
}

// ---- control channel ----

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A plain control packet is one byte of opcode and key ID, eight of session ID, an ack count, the
// ack IDs at four bytes each, the peer's session ID if the count is not 0, then message ID and
// payload. An ACK ends before the message ID. nullptr means no tls-crypt layer.
TEST(OpenVPNControl, CodecEdges) {
  // P_ACK_V1 with no ids; then with one trailing byte.
  auto ack = Bytes({5 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 0});
  auto d = DecodeControlPacket(nullptr, ack);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Packet.Op, Opcode::AckV1);
  ack.push_back(9);
  EXPECT_EQ(Msg(DecodeControlPacket(nullptr, ack).error()), "ack packet has trailing payload");
  // A reliable message ending after its id has an empty payload.
  auto ctl = Bytes({4 << 3 | 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 7});
  // 4 << 3 | 2 is 0x22: opcode 4 in the high five bits, key ID 2 in the low three.
  d = DecodeControlPacket(nullptr, ctl);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Packet.KeyID, 2);
  EXPECT_EQ(d->Packet.MessageID, 7u);
  EXPECT_TRUE(d->Packet.Payload.empty());
  struct Row {
    std::vector<uint8_t> packet;
    std::string want;
  };
  // The first four rows each stop one field later. The first lacks the ack count; the second
  // announces two IDs, 8 bytes, and has 3; the third has its ID but one byte of an eight-byte
  // session; the fourth has three bytes of a four-byte message ID. Opcodes 6 and 12 are refused
  // for their kind.
  const std::vector<Row> rows = {
      {Bytes({4 << 3, 1, 2, 3, 4, 5, 6, 7, 8}), "control packet too short"},
      {Bytes({4 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0}), "control ack array truncated"},
      {Bytes({4 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 1, 9}), "control ack remote session truncated"},
      {Bytes({4 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0}), "control message id truncated"},
      {Bytes({6 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 0}), "opcode P_DATA_V1 is not a control opcode"},
      {Bytes({12 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 0}), "opcode P_UNKNOWN is not a control opcode"},
  };
  for (const auto& r : rows) EXPECT_EQ(Msg(DecodeControlPacket(nullptr, r.packet).error()), r.want);
  ControlPacket p;
  // The count is a single byte on the wire, so 255 IDs are the most a packet can carry.
  p.AckIDs.assign(256, 1);
  EXPECT_EQ(Msg(p.EncodePlain().error()), "too many ack ids: 256");
  // Round trip.
  ControlPacket q;
  q.Op = Opcode::ControlV1;
  q.KeyID = 1;
  q.LocalSession = {9, 8, 7, 6, 5, 4, 3, 2};
  q.AckIDs = {3, 4};
  q.AckRemoteSession = {1, 1, 1, 1, 1, 1, 1, 1};
  q.MessageID = 42;
  q.Payload = {0xAA, 0xBB};
  auto enc = q.Encode(nullptr, 0, 0);
  ASSERT_TRUE(enc.ok());
  d = DecodeControlPacket(nullptr, *enc);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Packet.AckIDs, q.AckIDs);
  EXPECT_EQ(d->Packet.AckRemoteSession, q.AckRemoteSession);
  EXPECT_EQ(d->Packet.Payload, q.Payload);
}

std::vector<uint8_t> Key256(uint8_t seed) {
  std::vector<uint8_t> k(256);
  // 7 is odd, so i * 7 takes 256 different values modulo 256 and no byte repeats. Slices cut at
  // different offsets therefore differ, while the same seed gives both ends the same key.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

TEST(OpenVPNControl, TLSCryptWrapUnwrapAndTampering) {
  // The flag picks the direction: a client seals with the keys that a server opens with. All three
  // hold the same 256 bytes, yet a second client cannot open the first one's packet.
  auto client = *TLSCrypt::New(Key256(1), true);
  auto server = *TLSCrypt::New(Key256(1), false);
  auto other = *TLSCrypt::New(Key256(1), true);
  EXPECT_EQ(Msg(TLSCrypt::New(std::vector<uint8_t>(255), true).error()),
            "invalid tls-crypt static key length 255, expected 256");
  std::array<uint8_t, 9> header = {4 << 3, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> body = {0, 0, 0, 0, 1, 'h', 'i'};
  auto w = client->Wrap(header, 5, 1700000000, body);
  ASSERT_TRUE(w.ok());
  auto u = server->Unwrap(*w);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Header, header);
  EXPECT_EQ(u->PacketID, 5u);
  EXPECT_EQ(u->Time, 1700000000u);
  EXPECT_EQ(u->Plaintext, body);
  EXPECT_EQ(Msg(other->Unwrap(*w).error()), "tls-crypt authentication failed");
  // One bit is flipped in each byte in turn, on a fresh copy. The tag covers the clear header, the
  // packet ID and the time as well as the body, and a change to the tag itself fails too.
  for (size_t i = 0; i < w->size(); ++i) {
    auto t = *w;
    t[i] ^= 0x01;
    EXPECT_EQ(Msg(server->Unwrap(t).error()), "tls-crypt authentication failed") << i;
  }
  // 48 is one less than the fixed part of a wrapped packet: 9 for the header, 4 for the packet ID,
  // 4 for the time and 32 for the tag.
  EXPECT_EQ(Msg(server->Unwrap(std::vector<uint8_t>(48)).error()), "tls-crypt packet too short");
}

TEST(OpenVPNControl, ReplayFilterOnTimeAndPacketID) {
  ReplayFilter f;
  struct Row {
    uint32_t time, id;
    bool want;
  };
  // The rows share one filter, so their order matters. Within one time an ID passes once, even
  // when it comes late, unless it is too far back: 10 after 80 is 70 behind. Once time 101 has
  // been seen, time 100 is refused, even for an ID that was not used.
  const std::vector<Row> rows = {
      {100, 1, true},  {100, 1, false}, {100, 3, true}, {100, 2, true},  {100, 2, false},
      {99, 9, false},  // older time
      {101, 1, true},  // a newer time starts again
      {101, 80, true}, {101, 10, false},  // too far behind
      {100, 50, false},
  };
  for (const auto& r : rows) EXPECT_EQ(f.Accept(r.time, r.id), r.want) << r.time << "/" << r.id;
}

// Two ends of an in-memory link; every written packet is also kept.
class Pipe final : public PacketIO {
 public:
  // in is what this end reads and out what it writes; a test plays the other end by pushing to one
  // queue and popping from the other.
  Pipe(std::shared_ptr<PacketQueue> in, std::shared_ptr<PacketQueue> out) : in_(std::move(in)), out_(std::move(out)) {}
  Error Close() override {
    // Just the reading side is closed. Packets already written stay in out_ for the other end.
    in_->Close();
    return Error();
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override { return in_->Pop(std::move(ctx)); }
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> p) override {
    // Recorded before the push, so written also holds a packet that a full queue then refused.
    written.emplace_back(p.begin(), p.end());
    std::vector<uint8_t> copy(p.begin(), p.end());
    if (!out_->TryPush(copy)) co_return errorf("pipe full");
    co_return Status();
  }
  std::vector<std::vector<uint8_t>> written;

 private:
  std::shared_ptr<PacketQueue> in_, out_;
};

struct Link {
  // Members are initialised in the order they are declared, and the defaults rely on it: the pipe
  // needs both queues, and the channel needs the pipe and the session. Moving channel up would
  // make it read members that are not built yet.
  std::shared_ptr<PacketQueue> toClient = std::make_shared<PacketQueue>(1024);
  std::shared_ptr<PacketQueue> toServer = std::make_shared<PacketQueue>(1024);
  std::shared_ptr<Pipe> client = std::make_shared<Pipe>(toClient, toServer);
  // A fixed local session ID, so that FromServer can name it. The channel is given this same
  // object, so a test may set crypt or clock on it after construction.
  ControlSessionPtr session = [] {
    auto s = std::make_shared<ControlSession>();
    s->local = {1, 1, 1, 1, 1, 1, 1, 1};
    return s;
  }();
  std::shared_ptr<ControlChannel> channel = std::make_shared<ControlChannel>(client, session, 0);

  // A packet from the server (session 2...) into the client's queue.
  void FromServer(Opcode op, uint32_t id, std::vector<uint32_t> acks = {}, std::vector<uint8_t> payload = {},
                  const TLSCrypt* crypt = nullptr, uint32_t pid = 0, uint32_t time = 0) {
    // With crypt the packet is sealed under packet ID pid and the given time, and crypt must be
    // the server side for the client to open it. Without it the packet goes plain.
    ControlPacket p;
    p.Op = op;
    p.LocalSession = {2, 2, 2, 2, 2, 2, 2, 2};
    p.AckIDs = std::move(acks);
    p.AckRemoteSession = session->local;
    p.MessageID = id;
    p.Payload = std::move(payload);
    auto b = p.Encode(crypt, pid, time);
    // These assertions leave this helper and not the test, which goes on with the packet missing
    // from the queue.
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(toClient->TryPush(*b));
  }
  // Decodes what the client has written since the list was last cleared. Wrapped packets need the
  // server-side TLSCrypt; pids then receives the outer packet IDs in writing order, which are
  // separate from the message IDs inside.
  std::vector<ControlPacket> Written(const TLSCrypt* crypt = nullptr, std::vector<uint32_t>* pids = nullptr) {
    std::vector<ControlPacket> out;
    for (const auto& w : client->written) {
      auto d = DecodeControlPacket(crypt, w);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) continue;
      if (pids) pids->push_back(d->PacketID);
      out.push_back(d->Packet);
    }
    return out;
  }
};

TEST(OpenVPNControl, ReliableDeliveryInOrderWithAcks) {
  Link l;
  // Four packets are queued before the first read, so the channel meets 2 and its copy before 1.
  // It has to hold c back until b has been delivered, and three reads must be enough because the
  // copy is not delivered.
  l.FromServer(Opcode::ControlV1, 0, {}, {'a'});
  l.FromServer(Opcode::ControlV1, 2, {}, {'c'});
  l.FromServer(Opcode::ControlV1, 2, {}, {'c'});  // again before any ack went out
  l.FromServer(Opcode::ControlV1, 1, {}, {'b'});
  std::string order;
  for (int i = 0; i < 3; ++i) {
    auto p = Await(l.channel->Read(Context::Background()));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    order.push_back(static_cast<char>(p->Payload[0]));
  }
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(l.channel->RemoteSessionID(), (SessionID{2, 2, 2, 2, 2, 2, 2, 2}));
  // Message 2 was acknowledged when it came ahead (with 0), once for its copy.
  auto w = l.Written();
  ASSERT_GE(w.size(), 1u);
  EXPECT_EQ(w[0].Op, Opcode::AckV1);
  // The ack for 0 was held for a packet to travel with; message 2, coming ahead of 1, brings out
  // an ACK that carries both.
  EXPECT_EQ(w[0].AckIDs, (std::vector<uint32_t>{0, 2}));
  // 1 rides on the next packet; a second copy of 0 is dropped and acked.
  l.FromServer(Opcode::ControlV1, 0, {}, {'a'});
  l.FromServer(Opcode::ControlV1, 3, {}, {'d'});
  auto p = Await(l.channel->Read(Context::Background()));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Payload[0], 'd');
  w = l.Written();
  std::vector<uint32_t> acked;
  for (const auto& x : w)
    for (uint32_t id : x.AckIDs) acked.push_back(id);
  // Each copy of 2 got its own acknowledgement, never one listing it twice.
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 2u), 2);
  for (const auto& x : w) EXPECT_LE(std::count(x.AckIDs.begin(), x.AckIDs.end(), 2u), 1);
  // 0 was listed in the first ACK and again for its late copy, since a repeat may mean that the
  // first ack was lost.
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 0u), 2);
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 1u), 1);
}

TEST(OpenVPNControl, PacketIDsFromOneRetransmissionKeepsMessageID) {
  Link l;
  auto crypt = *TLSCrypt::New(Key256(3), true);
  auto server = *TLSCrypt::New(Key256(3), false);
  l.session->crypt = crypt;
  l.session->clock = [] { return 1234u; };
  // The reset takes message ID 0 and the next message ID 1, and both still wait for an ack when
  // the resend comes.
  ASSERT_TRUE(Await(l.channel->Send(Context::Background(), Opcode::ControlHardResetClientV2, {})).ok());
  auto id = Await(l.channel->Send(Context::Background(), Opcode::ControlV1, std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1u);
  // Resends both without waiting for them to be due. Each copy is sealed anew with the next packet
  // ID, or the peer's replay filter would drop it, but keeps its message ID so that the peer can
  // recognise the repeat.
  ASSERT_TRUE(Await(l.channel->RetransmitPending(Context::Background())).ok());
  std::vector<uint32_t> pids;
  auto w = l.Written(server.get(), &pids);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(pids, (std::vector<uint32_t>{1, 2, 3, 4}));
  std::vector<uint32_t> ids;
  for (const auto& p : w) ids.push_back(p.MessageID);
  // The resends may come in either order, so just that half is sorted; the first two must already
  // be in order.
  std::sort(ids.begin() + 2, ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 0, 1}));
  // Due retransmission: hard resets are left alone, the rest after 2 s.
  l.client->written.clear();
  // The time is passed in, so the test steps through the waits without sleeping.
  ASSERT_TRUE(Await(l.channel->RetransmitDue(Context::Background(), Clock::now())).ok());
  EXPECT_TRUE(l.client->written.empty());
  ASSERT_TRUE(Await(l.channel->RetransmitDue(Context::Background(), Clock::now() + std::chrono::seconds(3))).ok());
  w = l.Written(server.get());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].MessageID, 1u);
  // Waits double: not again a second later, again after four more.
  l.client->written.clear();
  // The resend at 3 s set the next wait to 4 s, which puts it at 7 s: nothing at 4 s, one packet
  // at 8 s.
  ASSERT_TRUE(Await(l.channel->RetransmitDue(Context::Background(), Clock::now() + std::chrono::seconds(4))).ok());
  EXPECT_TRUE(l.client->written.empty());
  ASSERT_TRUE(Await(l.channel->RetransmitDue(Context::Background(), Clock::now() + std::chrono::seconds(8))).ok());
  EXPECT_EQ(l.client->written.size(), 1u);
  // An ack from the server ends it.
  l.FromServer(Opcode::ControlV1, 0, {0, 1}, {'x'}, server.get(), 1, 1234);
  ASSERT_TRUE(Await(l.channel->Read(Context::Background())).ok());
  EXPECT_EQ(l.channel->Pending(), 0u);
}

TEST(OpenVPNControl, ReplayedOrForeignSessionPacketsAreDropped) {
  Link l;
  auto crypt = *TLSCrypt::New(Key256(4), true);
  auto server = *TLSCrypt::New(Key256(4), false);
  l.session->crypt = crypt;
  l.FromServer(Opcode::ControlV1, 0, {}, {'a'}, server.get(), 1, 50);
  // It opens correctly, but its time and packet ID repeat those of the packet before, so it is
  // dropped. That does not use up message ID 1, and the packet below still arrives with it as c.
  l.FromServer(Opcode::ControlV1, 1, {}, {'b'}, server.get(), 1, 50);  // replayed (time, id)
  // Another session's packet, unreadable anyway: dropped before it is opened.
  std::vector<uint8_t> foreign(80, 0x55);
  foreign[0] = 4 << 3;
  ASSERT_TRUE(l.toClient->TryPush(foreign));
  l.FromServer(Opcode::ControlV1, 1, {}, {'c'}, server.get(), 2, 50);
  auto a = Await(l.channel->Read(Context::Background()));
  auto c = Await(l.channel->Read(Context::Background()));
  ASSERT_TRUE(a.ok() && c.ok()) << Msg(c.error());
  EXPECT_EQ(a->Payload[0], 'a');
  EXPECT_EQ(c->Payload[0], 'c');
}

TEST(OpenVPNControl, ControlConnCutsWritesAndCloses) {
  Link l;
  ControlConn conn(l.channel);
  std::vector<uint8_t> big(20000, 7);
  // No server answers on this link, so Write returns its full count without waiting for an ack.
  auto n = Await(conn.Write(big));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, big.size());
  auto w = l.Written();
  ASSERT_EQ(w.size(), 16u);  // 20000 = 16 × 1250
  size_t total = 0;
  for (const auto& p : w) {
    EXPECT_EQ(p.Op, Opcode::ControlV1);
    EXPECT_LE(p.Payload.size(), kMaxControlPayload);
    total += p.Payload.size();
  }
  EXPECT_EQ(total, big.size());
  EXPECT_FALSE(conn.Close());
  // A second Close is not an error, so owners need not track who closed first.
  EXPECT_FALSE(conn.Close());
  std::vector<uint8_t> b(10);
  EXPECT_TRUE(Await(conn.Read(b)).error().Is(ErrClosed()));
  EXPECT_TRUE(Await(conn.Write(b)).error().Is(ErrClosed()));
}

// ---- key method 2, PRF ----

TEST(OpenVPNHandshake, ServerKeyRecordAndStrings) {
  // 68 is one byte short of the fixed part: four zero bytes, the method byte and two 32-byte
  // randoms make 69.
  EXPECT_EQ(Msg(ParseServerKeyMethod2Record(std::vector<uint8_t>(68)).error()), "key method 2 packet too short");
  std::vector<uint8_t> rec(69, 0);
  rec[4] = 2;
  // Each byte holds its own index, so Random1 starting with 5 and Random2 ending with 68 prove
  // where the cuts fall.
  for (int i = 5; i < 69; ++i) rec[i] = static_cast<uint8_t>(i);
  const std::string opts = "V4,dev-type tun";
  rec.push_back(0);
  // The length is two bytes, high byte first, and counts the closing zero: 15 characters give 16.
  rec.push_back(static_cast<uint8_t>(opts.size() + 1));
  rec.insert(rec.end(), opts.begin(), opts.end());
  rec.push_back(0);
  // Cut inside the options string: more bytes are needed.
  auto cut = ParseServerKeyMethod2Record(std::span(rec).first(75));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(ErrOpenVPNStringTruncated()));
  size_t used = 0;
  auto whole = ParseServerKeyMethod2Record(rec, &used);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Options, opts);
  EXPECT_EQ(used, rec.size());
  EXPECT_EQ(whole->Sources.Server.Random1[0], 5);
  EXPECT_EQ(whole->Sources.Server.Random2[31], 68);
  auto bad = rec;
  bad[1] = 1;
  EXPECT_EQ(Msg(ParseServerKeyMethod2Record(bad).error()), "invalid key method 2 prefix");
  bad = rec;
  bad[4] = 0x11;
  EXPECT_EQ(Msg(ParseServerKeyMethod2Record(bad).error()), "unsupported key method 17");
  auto r = NewClientKeyMethod2Record("o", "IV_VER=x\n", "u", "");
  ASSERT_TRUE(r.ok());
  auto m = r->MarshalClient();
  ASSERT_TRUE(m.ok());
  // 117 is 4 + 1 + 48 + 32 + 32, as the client also sends a 48-byte pre-master secret. A string of
  // n characters takes 2 + n + 1 bytes: 4 each for o and u, 12 for the nine characters of peer
  // info. The empty password takes 2, a zero length with no closing byte.
  EXPECT_EQ(m->size(), 117u + 4 + 4 + 2 + 12);
  EXPECT_EQ((*m)[4], 2);
}

// P_hash done by hand, for the PRF's check.
std::vector<uint8_t> PHash(const EVP_MD* md, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t n) {
  std::vector<uint8_t> out, a(seed.begin(), seed.end());
  unsigned len = 0;
  std::vector<uint8_t> buf(EVP_MAX_MD_SIZE);
  // Each turn computes the next A(i) = HMAC(secret, A(i-1)), starting from the seed, and appends
  // HMAC(secret, A(i) + seed). For 48 bytes MD5 needs three turns of 16; SHA-1 makes 60 in three
  // turns and the end is cut off.
  while (out.size() < n) {
    HMAC(md, secret.data(), static_cast<int>(secret.size()), a.data(), a.size(), buf.data(), &len);
    a.assign(buf.begin(), buf.begin() + len);
    std::vector<uint8_t> in = a;
    in.insert(in.end(), seed.begin(), seed.end());
    HMAC(md, secret.data(), static_cast<int>(secret.size()), in.data(), in.size(), buf.data(), &len);
    out.insert(out.end(), buf.begin(), buf.begin() + len);
  }
  out.resize(n);
  return out;
}

TEST(OpenVPNHandshake, PRFIsTLS10sAndKeysAreCutInPlace) {
  std::vector<uint8_t> secret(48), a(32, 0xA1), b(32, 0xB2);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  auto got = openvpnPRF(secret, "OpenVPN master secret", {a, b}, 48);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string label = "OpenVPN master secret";
  std::vector<uint8_t> seed(label.begin(), label.end());
  seed.insert(seed.end(), a.begin(), a.end());
  seed.insert(seed.end(), b.begin(), b.end());
  // The secret is split into halves of 24 bytes. MD5 runs on the first and SHA-1 on the second
  // over the same label and seed, and the results are joined by XOR.
  auto md5 = PHash(EVP_md5(), std::span(secret).first(24), seed, 48);
  auto sha = PHash(EVP_sha1(), std::span(secret).subspan(24), seed, 48);
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ((*got)[i], md5[i] ^ sha[i]) << i;
  KeySource2 src;
  SessionID own{1}, server{2};
  auto k = DeriveClientKeyMaterial(32, src, own, server);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->SendCipherKey.size(), 32u);
  EXPECT_EQ(k->SendHMACKey.size(), 64u);
  EXPECT_EQ(k->RecvCipherKey.size(), 32u);
  EXPECT_EQ(Msg(DeriveClientKeyMaterial(20, src, own, server).error()), "unsupported data cipher key length 20");
}

TEST(OpenVPNHandshake, PushReplies) {
  // The reply ends with a zero byte, which the parser must not take as part of the peer ID. The
  // route without a mask leaves Routes empty but does not fail the reply.
  auto r = ParsePushReply(std::string("PUSH_REPLY,route 10.8.0.1,topology subnet,ping 10,ping-restart 120,"
                                      "ifconfig 10.8.0.2 255.255.255.0,peer-id 3") +
                          '\0');
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Prefixes.size(), 1u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.2/24");
  EXPECT_TRUE(r->Routes.empty());
  EXPECT_EQ(r->PeerID, 3u);
  struct Row {
    std::string text, want;  // want: prefixes, or the error
  };
  const std::vector<Row> rows = {
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", "[10.8.0.6/32]"},
      {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.252,ifconfig-ipv6 fd00::2/64 fd00::1", "[10.8.0.6/30 fd00::2/64]"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,route 10.0.0.0 255.0.0.0", "openvpn push reply missing ifconfig address"},
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
  };
  for (const auto& row : rows) {
    auto p = ParsePushReply(row.text);
    std::string got;
    if (p.ok()) {
      got = "[";
      for (size_t i = 0; i < p->Prefixes.size(); ++i) got += (i ? " " : "") + p->Prefixes[i].String();
      got += "]";
    } else {
      got = p.error().Message();
    }
    EXPECT_EQ(got, row.want) << row.text;
  }
  auto full = ParsePushReply(
      "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 10.1.0.0 255.255.0.0,route-ipv6 fd01::/48,"
      "dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN x,redirect-gateway def1,block-ipv6");
  ASSERT_TRUE(full.ok());
  // An IPv4 and an IPv6 route share the list. The DOMAIN option adds nothing to DNS, and a reply
  // without peer-id gives kNoPeerID, which is distinct from peer 0.
  ASSERT_EQ(full->Routes.size(), 2u);
  EXPECT_EQ(full->Routes[0].String(), "10.1.0.0/16");
  ASSERT_EQ(full->DNS.size(), 1u);
  EXPECT_TRUE(full->Redirect);
  EXPECT_TRUE(full->BlockIPv6);
  EXPECT_EQ(full->PeerID, kNoPeerID);
  int bits = 0;
  // This mask has a gap in its ones and so has no prefix length.
  EXPECT_FALSE(ipv4MaskSize("255.0.255.0", bits));
  EXPECT_TRUE(ipv4MaskSize("255.255.255.128", bits));
  EXPECT_EQ(bits, 25);
  EXPECT_EQ(Msg(parseIPv4Route("10.0.0.0", "255.0.255.0").error()), "invalid route mask \"255.0.255.0\"");
}

// ---- data channel ----

KeyMaterial Keys(size_t cipherLen, uint8_t seed, bool mirrored = false) {
  KeyMaterial k;
  // The four keys get start values 50 apart, so mixing up cipher and HMAC keys, or the two
  // directions, makes packets fail to open. mirrored swaps the directions below, which gives the
  // receiver's view of the same keys.
  auto fill = [](size_t n, uint8_t s) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(s + i);
    return v;
  };
  k.SendCipherKey = fill(cipherLen, seed);
  k.SendHMACKey = fill(64, seed + 50);
  k.RecvCipherKey = fill(cipherLen, seed + 100);
  k.RecvHMACKey = fill(64, seed + 150);
  if (mirrored) {
    std::swap(k.SendCipherKey, k.RecvCipherKey);
    std::swap(k.SendHMACKey, k.RecvHMACKey);
  }
  return k;
}

TEST(OpenVPNData, HeadersAndRoundTripsForEveryCipher) {
  struct Row {
    uint32_t peer;
    std::vector<uint8_t> header;
  };
  // The first byte is the opcode shifted left by three: 6 gives 0x30, without a peer ID, and 9
  // gives 0x48, followed by the low three bytes of the peer ID. So 0x7F020304 loses its 0x7F, and
  // 0 is a peer ID like any other.
  for (const Row& r : std::vector<Row>{{kNoPeerID, {0x30}}, {0, {0x48, 0, 0, 0}}, {0x7F020304, {0x48, 2, 3, 4}}}) {
    auto d = DataChannel::New(Keys(16, 1), "AES-128-GCM", "SHA256", r.peer);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->Header(), r.header);
  }
  struct C {
    const char* cipher;
    const char* auth;
    size_t keyLen;
  };
  for (const C& c : std::vector<C>{{"AES-128-GCM", "", 16},
                                   {"AES-192-GCM", "", 24},
                                   {"AES-256-GCM", "", 32},
                                   {"CHACHA20-POLY1305", "", 32},
                                   {"AES-128-CBC", "MD5", 16},
                                   {"AES-256-CBC", "SHA1", 32},
                                   {"AES-256-CBC", "SHA256", 32},
                                   {"AES-192-CBC", "SHA384", 24},
                                   {"AES-256-CBC", "SHA512", 32}}) {
    SCOPED_TRACE(std::string(c.cipher) + "/" + c.auth);
    auto tx = DataChannel::New(Keys(c.keyLen, 9), c.cipher, c.auth, 5);
    auto rx = DataChannel::New(Keys(c.keyLen, 9, true), c.cipher, c.auth, 5);
    ASSERT_TRUE(tx.ok() && rx.ok()) << Msg(tx.error()) << Msg(rx.error());
    // 11 and 12 sit on either side of a CBC block edge, as the encrypted part begins with a
    // four-byte packet ID: 15 bytes against 16.
    for (size_t n : {1u, 11u, 12u, 100u, 1400u}) {
      std::vector<uint8_t> pt(n, static_cast<uint8_t>(n));
      auto p = (*tx)->Encrypt(pt);
      ASSERT_TRUE(p.ok());
      auto o = (*rx)->Decrypt(*p);
      ASSERT_TRUE(o.ok()) << o.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(o->begin(), o->end()), pt);
    }
  }
  EXPECT_EQ(Msg(DataChannel::New(Keys(16, 1), "CHACHA20-POLY1305", "", 0).error()),
            "create send cipher: chacha20poly1305: bad key length");
  EXPECT_EQ(Msg(DataChannel::New(Keys(16, 1), "BF-CBC", "SHA1", 0).error()),
            "create send cipher: unsupported openvpn cipher \"BF-CBC\"");
  // New does not normalise names: SHA-1 is refused here, though Prepare would have turned it into
  // SHA1.
  EXPECT_EQ(Msg(DataChannel::New(Keys(16, 1), "AES-128-CBC", "SHA-1", 0).error()), "unsupported openvpn auth \"SHA-1\"");
}

TEST(OpenVPNData, NonceLayoutPaddingAndShortPackets) {
  auto keys = Keys(32, 3);
  auto d = *DataChannel::New(keys, "AES-256-GCM", "", kNoPeerID);
  auto p = *d->Encrypt(std::vector<uint8_t>{1, 2, 3});
  // One header byte, four of packet ID, sixteen of tag, then the ciphertext, as long as the
  // plaintext. With the tag in front, the decryption by hand takes it from offset 5 and the data
  // from 21.
  ASSERT_EQ(p.size(), 1u + 4 + 16 + 3);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 1, p.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1}));
  // The nonce is the packet id then the HMAC key's first 8 bytes: open it by hand.
  std::vector<uint8_t> nonce = {0, 0, 0, 1};
  nonce.insert(nonce.end(), keys.SendHMACKey.begin(), keys.SendHMACKey.begin() + 8);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::vector<uint8_t> out(3);
  ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, keys.SendCipherKey.data(), nonce.data()), 1);
  // The header byte and the packet ID are authenticated though not encrypted, so these five bytes
  // must go in before the ciphertext.
  EVP_DecryptUpdate(c, nullptr, &n, p.data(), 5);
  EVP_DecryptUpdate(c, out.data(), &n, p.data() + 21, 3);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, p.data() + 5);
  // Gives 1 only if the tag matches. In GCM it adds no output, so the three bytes in out are
  // already complete.
  EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + 3, &n), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  // An empty payload seals to H + 20 bytes, which is refused on receipt.
  auto empty = *d->Encrypt({});
  EXPECT_EQ(empty.size(), 21u);
  auto rx = *DataChannel::New(Keys(32, 3, true), "AES-256-GCM", "", kNoPeerID);
  EXPECT_EQ(Msg(rx->Decrypt(empty).error()), "openvpn data packet too short");
  // CBC: 12 bytes get 16 of padding, 11 get one.
  auto cbc = *DataChannel::New(Keys(32, 3), "AES-256-CBC", "SHA256", kNoPeerID);
  // Header, 32 bytes of HMAC, 16 of IV, then the encrypted blocks: two for 12 bytes of payload,
  // one for 11.
  EXPECT_EQ(cbc->Encrypt(std::vector<uint8_t>(12)).value().size(), 1u + 32 + 16 + 32);
  EXPECT_EQ(cbc->Encrypt(std::vector<uint8_t>(11)).value().size(), 1u + 32 + 16 + 16);
  // Sixteen bytes of 0x10 are a block of pure padding, a valid way to encode nothing. 0x11 claims
  // 17 bytes, more than a block, and 15 bytes of input are no whole block.
  auto pad = pkcs7Unpad(std::vector<uint8_t>(16, 0x10), 16);
  ASSERT_TRUE(pad.ok());
  EXPECT_TRUE(pad->empty());
  EXPECT_EQ(Msg(pkcs7Unpad(std::vector<uint8_t>(16, 0x11), 16).error()), "invalid openvpn CBC padding");
  EXPECT_EQ(Msg(pkcs7Unpad(std::vector<uint8_t>(15, 1), 16).error()), "invalid openvpn CBC padding length");
  struct Row {
    std::vector<uint8_t> packet;
    std::string want;
  };
  // A P_DATA_V2 header is four bytes, so three are refused. 0x28 and 0x60 are opcodes 5 and 12,
  // neither of them data.
  for (const Row& r : std::vector<Row>{{{0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
                                       {{0x28, 0, 0, 0}, "not an openvpn data packet: P_ACK_V1"},
                                       {{0x60, 0, 0, 0}, "not an openvpn data packet: P_UNKNOWN"},
                                       {{}, "empty openvpn data packet"}}) {
    auto copy = r.packet;
    EXPECT_EQ(Msg(rx->Decrypt(copy).error()), r.want);
  }
  // After the header and the HMAC there are 31 bytes, one less than an IV and a single block. The
  // length is reported before the HMAC, which would not match either.
  auto shortCBC = std::vector<uint8_t>(1 + 32 + 31, 0x30);
  shortCBC[0] = 0x30;
  EXPECT_EQ(Msg(cbc->Decrypt(shortCBC).error()), "openvpn CBC data packet too short");
}

TEST(OpenVPNData, ReplayWindow) {
  auto tx = *DataChannel::New(Keys(16, 5), "AES-128-GCM", "", kNoPeerID);
  auto rx = *DataChannel::New(Keys(16, 5, true), "AES-128-GCM", "", kNoPeerID);
  // Setting the last ID to id - 1 makes the next packet carry id. The plaintext is fixed, so
  // sealing an id again yields the same valid packet, and it is the window that must refuse it.
  auto sealAt = [&](uint32_t id) {
    tx->SetLastPacketID(id - 1);
    return *tx->Encrypt(std::vector<uint8_t>{9});
  };
  auto open = [&](uint32_t id) {
    auto p = sealAt(id);
    return Msg(rx->Decrypt(p).error());
  };
  EXPECT_EQ(open(10), "<ok>");
  EXPECT_EQ(open(9), "<ok>");
  EXPECT_EQ(open(10), "openvpn replayed data packet id 10");
  // With 100 as the highest, 37 is 63 behind and still inside the window, while 36 is 64 behind
  // and is refused although it was not seen before.
  EXPECT_EQ(open(100), "<ok>");
  EXPECT_EQ(open(37), "<ok>");
  EXPECT_EQ(open(37), "openvpn replayed data packet id 37");
  EXPECT_EQ(open(36), "openvpn replayed data packet id 36");
  // A forged packet leaves the window: the genuine one with its id passes.
  auto forged = sealAt(150);
  // The last byte belongs to the ciphertext, so the tag no longer matches. If the window took the
  // ID before that check, the genuine 150 below would count as a replay.
  forged.back() ^= 1;
  EXPECT_FALSE(rx->Decrypt(forged).ok());
  EXPECT_EQ(open(150), "<ok>");
  EXPECT_EQ(open(250), "<ok>");
  // A jump of 64 or more empties the window.
  EXPECT_EQ(open(350), "<ok>");
  EXPECT_EQ(open(300), "<ok>");
  EXPECT_EQ(open(250), "openvpn replayed data packet id 250");
  // The counter never wraps: the last id is refused rather than reused.
  tx->SetLastPacketID(0xFFFFFFFFu);
  // Going on would wrap the 32-bit ID to 0 and in time repeat nonces under the same key, so
  // Encrypt fails instead.
  EXPECT_EQ(Msg(tx->Encrypt(std::vector<uint8_t>{1}).error()), "openvpn data channel packet ids exhausted");
}

TEST(OpenVPNData, LZOFraming) {
  struct Row {
    std::vector<uint8_t> in;
    std::string want;  // hex of the output or the error
  };
  auto hex = [](const std::vector<uint8_t>& v) {
    std::string s;
    for (uint8_t b : v) s += fmt::format("{:02x}", b);
    return s;
  };
  // The first byte tells the form: 0xFA is followed by the packet as it is, 0x66 by an LZO1X
  // stream, and a marker alone is an empty packet. In the 0xFF row the stream announces 255 - 17 =
  // 238 literals with two present, which must fail instead of reading past the end.
  const std::vector<Row> rows = {
      {{0xFA}, ""},
      {{0x66}, ""},
      {{0xFA, 0x45, 0x00}, "4500"},
      {{}, "lzo decompression failed"},
      {{0x00, 1}, "lzo decompression failed"},
      {{0x66, 0xFF, 0xFF, 0xFF}, "lzo decompression failed"},
      // A literal run of three bytes, then the end marker.
      {{0x66, 0x14, 'a', 'b', 'c', 0x11, 0x00, 0x00}, "616263"},
  };
  for (const auto& r : rows) {
    auto out = lzo1xDecompressSafe(r.in);
    EXPECT_EQ(out.ok() ? hex(*out) : out.error().Message(), r.want) << hex(r.in);
  }
}

// ---- mux ----

TEST(OpenVPNMux, QueuesByOpcodeAndAFullControlQueueNeverStopsData) {
  auto in = std::make_shared<PacketQueue>(4096);
  auto out = std::make_shared<PacketQueue>(16);
  auto link = std::make_shared<Pipe>(in, out);
  // Two slots for control packets and four for data, so a handful of packets fills either queue.
  auto mux = std::make_shared<PacketMux>(link, 2, 4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Run moves packets from the link into the two queues. It has to be running first, or the reads
  // below would wait for good.
  Spawn(mux->Run(ctx), "mux");
  auto push = [&](std::vector<uint8_t> p) { ASSERT_TRUE(in->TryPush(p)); };
  push({0x20, 1});  // P_CONTROL_V1, malformed: still control
  push({0x00, 2});  // opcode 0: data
  for (int i = 0; i < 5; ++i) push({0x28, static_cast<uint8_t>(10 + i)});  // more control than fits
  push({0x30, 3});
  // The two data packets stand on either side of the surplus control packets. Once the second has
  // arrived, Run has passed them all, so the drop count below is settled.
  auto d1 = Await(mux->ReadDataPacket(Context::Background()));
  auto d2 = Await(mux->ReadDataPacket(Context::Background()));
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ((*d1)[1], 2);
  EXPECT_EQ((*d2)[1], 3);
  auto c1 = Await(mux->ReadPacket(Context::Background()));
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ((*c1)[1], 1);
  // Six control packets meet two slots, so four are lost. The first one is kept, so a full queue
  // drops the newcomer and not its oldest entry.
  EXPECT_GE(mux->ControlDropped(), 4u);
  // A full data queue holds the link back: nothing is dropped.
  for (int i = 0; i < 10; ++i) push({0x30, static_cast<uint8_t>(20 + i)});
  // Four packets fill the data queue and Run may hold a fifth while it waits for room, so five or
  // six remain on the link depending on the moment.
  ASSERT_TRUE(testsupport::Eventually([&] { return in->Size() == 10 - 4 - 1 || in->Size() == 10 - 4; }));
  for (int i = 0; i < 10; ++i) {
    auto d = Await(mux->ReadDataPacket(Context::Background()));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)[1], 20 + i);
  }
  EXPECT_FALSE(mux->Close());
  EXPECT_TRUE(Await(mux->ReadDataPacket(Context::Background())).error().Is(ErrClosed()));
  cancel(Error());
}

TEST(OpenVPNPacketIO, StreamFraming) {
  // A loopback pair through a socketpair.
  // Checked without sockets: the too-large refusal comes before any write.
  class Refuse final : public StreamConn {
   public:
    awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return Result<size_t>(ErrEof()); }
    awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
      writes++;
      last.assign(b.begin(), b.end());
      co_return b.size();
    }
    Error Close() override { return Error(); }
    int writes = 0;
    std::vector<uint8_t> last;
  };
  auto conn = std::make_shared<Refuse>();
  StreamPacketIO io(conn);
  // The frame length is 16 bits, so 65535 is the largest packet. A refused one must leave nothing
  // on the stream, or the peer would lose its place between frames.
  EXPECT_EQ(Msg(Await(io.WritePacket(Context::Background(), std::vector<uint8_t>(65536))).error()),
            "openvpn tcp packet too large: 65536");
  EXPECT_EQ(conn->writes, 0);
  ASSERT_TRUE(Await(io.WritePacket(Context::Background(), std::vector<uint8_t>(65535))).ok());
  EXPECT_EQ(conn->writes, 1);
  // Several packets: every frame behind its length, in one write.
  std::vector<uint8_t> two = {1, 2, 3, 4, 5};
  std::vector<size_t> lens = {2, 3};
  // two is one flat buffer and lens cuts it into 2 bytes and 3. Each piece gets a two-byte length
  // in front, high byte first, so five bytes leave as nine.
  ASSERT_TRUE(Await(io.WritePackets(Context::Background(), two.data(), lens)).ok());
  EXPECT_EQ(conn->writes, 2);
  EXPECT_EQ(conn->last, (std::vector<uint8_t>{0, 2, 1, 2, 0, 3, 3, 4, 5}));
  class Zero final : public StreamConn {
   public:
    awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
      // Delivers a frame length of 0, which must be an error because such a packet has no opcode.
      // The caller's buffer must hold at least two bytes.
      b[0] = 0;
      b[1] = 0;
      co_return size_t{2};
    }
    awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
    Error Close() override { return Error(); }
  };
  StreamPacketIO zero(std::make_shared<Zero>());
  EXPECT_EQ(Msg(Await(zero.ReadPacket(Context::Background())).error()), "empty openvpn tcp packet");
}

// The client against a scripted server on an in-memory link.
TEST(OpenVPNClient, HardResetGoesAgainEachSecondUntilTheServerAnswers) {
  auto cfg = std::make_shared<ClientConfig>(Valid());
  ASSERT_FALSE(cfg->Prepare());
  // The test plays the server: it pops what the client sends from toServer and pushes its answer
  // into toClient.
  auto toClient = std::make_shared<PacketQueue>(1024), toServer = std::make_shared<PacketQueue>(1024);
  auto link = std::make_shared<Pipe>(toClient, toServer);
  auto c = Client::New(cfg, link);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The handshake runs alongside the test, since it cannot finish before an answer is pushed; its
  // result is collected at the end.
  auto hs = testsupport::Start((*c)->Handshake(Context::Background()));
  // Two hard resets go unanswered; the third gets a key method 1 reset.
  for (int i = 0; i < 3; ++i) {
    // Pop waits for the next send, so the loop runs at the pace of the client's resend timer.
    // Message ID and session stay the same, so these are repeats of one reset and not new
    // sessions.
    auto p = Await(toServer->Pop(Context::Background()));
    ASSERT_TRUE(p.ok());
    auto d = DecodeControlPacket(nullptr, *p);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Packet.Op, Opcode::ControlHardResetClientV2);
    EXPECT_EQ(d->Packet.MessageID, 0u);
    EXPECT_EQ(d->Packet.LocalSession, (*c)->LocalSession());
  }
  ControlPacket reply;
  // This reset acknowledges the client's message 0 and names its session, so it is a proper answer
  // apart from the key method. The handshake must end with an error and not go on resending.
  reply.Op = Opcode::ControlHardResetServerV1;
  reply.LocalSession = {7, 7, 7, 7, 7, 7, 7, 7};
  reply.AckIDs = {0};
  reply.AckRemoteSession = (*c)->LocalSession();
  auto b = reply.Encode(nullptr, 0, 0);
  ASSERT_TRUE(toClient->TryPush(*b));
  auto r = testsupport::Get(hs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "openvpn server replied with unsupported key method 1 reset");
  (void)(*c)->Close();
  // A null link is refused when the client is built, before a handshake could use it.
  EXPECT_EQ(Msg(Client::New(cfg, nullptr).error()), "nil openvpn packet io");
}

}  // namespace
}  // namespace krav::transport::openvpn
