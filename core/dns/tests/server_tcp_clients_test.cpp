// The local server's TCP side: a limit of clients at once (one more is
// closed as soon as it is accepted, and a freed place is taken again), and
// queries of any length, also when they arrive in parts.
#include "adapter/inbound/listen.hpp"
#include "dns/server.hpp"
#include "dns/stream_frames.hpp"
#include "dns/tests/dns_testing.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

namespace krav::dns {
namespace {

using testing::Query;
using testing::Reply;
using testsupport::Await;

// Answers every question with one A record.
struct AnswerAll final : Service {
  awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override {
    co_return Reply(q, {q.FirstQuestion().Name + " 60 IN A 192.0.2.1"});
  }
};

struct TcpClients : ::testing::Test {
  void SetUp() override {
    SetServerSockets({[](const std::string& addr) { return adapter::inbound::ListenPacket("udp", addr); },
                      [](const std::string& addr) { return adapter::inbound::Listen("tcp", addr); }});
    port = testsupport::FreeLoopbackPort();
    ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<AnswerAll>());
    ASSERT_TRUE(ServerListenAddrs().tcp);
  }
  void TearDown() override {
    SetTCPClientLimit(kDefaultTCPClientLimit);
    ReCreateServer("", nullptr);
  }

  StreamConnPtr Connect() {
    auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), port}));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
    return *c;
  }

  uint16_t port = 0;
};

std::vector<uint8_t> Framed(const Msg& m) {
  auto w = *m.Pack();
  std::vector<uint8_t> f(2 + w.size());
  PutFrameLength(f.data(), w.size());
  std::copy(w.begin(), w.end(), f.begin() + 2);
  return f;
}

// The next answer on c, read with the relay's frame reader.
awaitable<Result<Msg>> ReadAnswer(StreamConnPtr c) {
  std::vector<uint8_t> storage(StreamFrameReader::kStorageSize);
  StreamFrameReader reader(storage);
  for (;;) {
    if (auto frame = reader.Next()) co_return Msg::Unpack(*frame);
    if (reader.Ended()) co_return errorf("answer too long");
    auto n = co_await c->Read(reader.Space());
    if (!n) co_return n.error();
    if (*n == 0) co_return net::ErrUnexpectedEof();
    reader.Commit(*n);
  }
}

// Asks over c; whether the answer to this query came back.
bool Asks(const StreamConnPtr& c, const std::string& name) {
  auto q = Query(name, TypeA);
  if (!Await(c->Write(Framed(q))).ok()) return false;
  auto r = Await(ReadAnswer(c));
  return r.ok() && r->Id() == q.Id() && r->FirstQuestion().Name == name;
}

TEST_F(TcpClients, OneMoreThanTheLimitIsClosedAtOnce) {
  SetTCPClientLimit(2);
  auto first = Connect(), second = Connect();
  ASSERT_TRUE(Asks(first, "one.example."));
  ASSERT_TRUE(Asks(second, "two.example."));
  auto third = Connect();
  (void)Await(third->Write(Framed(Query("three.example.", TypeA))));
  EXPECT_EQ(Await(testsupport::ReadAll(third)), "") << "a client beyond the limit was answered";
  EXPECT_TRUE(Asks(first, "one.example."));
  // The place of a client that left is free again.
  (void)second->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return Asks(Connect(), "four.example."); }));
}

TEST_F(TcpClients, QueriesOfAnyLengthInParts) {
  // Padded with additional records: one query just under the first read of
  // 4096 bytes and one just over it.
  struct Case {
    size_t records;
    size_t chunk;  // bytes per write
  };
  for (Case c : {Case{0, 1}, Case{16, 4096}, Case{17, 4096}, Case{40, 1000}, Case{240, 65535}}) {
    auto q = Query("long.example.", TypeA);
    for (size_t i = 0; i < c.records; ++i)
      ASSERT_TRUE(q.AddRecord(Section::Additional, "pad.example. 0 IN TXT \"" + std::string(240, 'p') + "\"").ok());
    auto frame = Framed(q);
    SCOPED_TRACE(frame.size());
    auto conn = Connect();
    for (size_t at = 0; at < frame.size(); at += c.chunk) {
      std::span<const uint8_t> part(frame.data() + at, std::min(c.chunk, frame.size() - at));
      ASSERT_TRUE(Await(conn->Write(part)).ok());
    }
    auto r = Await(ReadAnswer(conn));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Id(), q.Id());
    EXPECT_EQ(msgToIP(*r), std::vector<IpAddr>{IpAddr::V4(192, 0, 2, 1)});
  }
}

}  // namespace
}  // namespace krav::dns
