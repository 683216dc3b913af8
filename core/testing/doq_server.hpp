// Test support: a DNS over QUIC server of the tests' own (no Debian server
// speaks it) on a free loopback UDP port: answers A questions from a table
// (or passes every query to a plain-UDP upstream such as dnsmasq),
// records what every stream carried (the query id, whether a FIN ended the
// query), and can stop and start again on the same port.
#pragma once

#include "dns/msg.hpp"
#include "dns/transform.hpp"
#include "net/conn/io.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/certs.hpp"
#include "testing/peer.hpp"
#include "transport/quic/quic.hpp"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::testsupport {

class DoqServer {
 public:
  struct Seen {
    uint16_t id = 0;
    bool fin = false;
  };

  MadeCert ca = MakeCert("krav test doq ca", "", true, nullptr);
  MadeCert leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  // name (with final dot) -> IPv4 address text
  std::map<std::string, std::string> answers;
  // Answer every query with a length of 0.
  std::atomic<bool> emptyAnswers{false};
  // host:port of a plain-UDP name server that answers instead of the table.
  std::string upstream;
  // The table's replies name the question of this name instead (a forger).
  std::string foreignQuestion;
  std::vector<std::string> alpn = {"doq"};

  ~DoqServer() { Stop(); }

  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = FreeLoopbackPort(SOCK_DGRAM);
      if (Listen()) return true;
    }
    return false;
  }
  // Closes every connection (application code 0) and the socket.
  void Stop() {
    if (listener_) listener_->Close();
    listener_.reset();
  }
  // Ends without a word: the clients learn of it by a stateless reset
  // once the server runs again (the reset key stays).
  void Crash() {
    if (listener_) listener_->Abort();
    listener_.reset();
  }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Streams() const {
    std::lock_guard l(state_->mu);
    return state_->seen;
  }
  std::string LastProtocol() const { return listener_ ? listener_->LastProtocol() : ""; }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Seen> seen;
    std::map<std::string, std::string> answers;
    bool empty = false;
    std::string foreign;
    dns::ClientPtr upstream;
  };

  bool Listen() {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port_});
    if (!pc.ok()) return false;
    {
      std::lock_guard l(state_->mu);
      state_->answers = answers;
      state_->empty = emptyAnswers.load();
      state_->foreign = foreignQuestion;
      if (!upstream.empty())
        state_->upstream = dns::transform({dns::NameServer{"udp", upstream, nullptr, "", {}, false}}, nullptr).front();
    }
    transport::quic::Listener::Options o;
    o.CertificatePEM = leaf.certPem;
    o.KeyPEM = leaf.keyPem;
    o.ALPN = alpn;
    o.ResetSecret = resetSecret_;
    auto state = state_;
    auto l = transport::quic::Listener::Listen(*pc, o, [state](transport::quic::StreamPtr s) { return Serve(state, s); });
    if (!l.ok()) return false;
    listener_ = *l;
    return true;
  }

  static awaitable<void> Serve(std::shared_ptr<State> state, transport::quic::StreamPtr s) {
    std::array<uint8_t, 2> len{};
    if (!(co_await net::ReadFull(*s, len)).ok()) co_return;
    std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
    if (!(co_await net::ReadFull(*s, body)).ok()) co_return;
    std::array<uint8_t, 1> more{};
    auto end = co_await s->Read(more);
    Seen seen;
    seen.fin = !end.ok() && end.error().Is(ErrEof());
    auto q = dns::Msg::Unpack(body);
    if (!q.ok()) co_return;
    seen.id = q->Id();
    std::string ip;
    bool empty = false;
    std::string foreign;
    dns::ClientPtr upstream;
    {
      std::lock_guard l(state->mu);
      state->seen.push_back(seen);
      auto it = state->answers.find(q->FirstQuestion().Name);
      if (it != state->answers.end()) ip = it->second;
      empty = state->empty;
      foreign = state->foreign;
      upstream = state->upstream;
    }
    std::vector<uint8_t> out = {0, 0};
    if (upstream) {
      auto r = co_await upstream->ExchangeContext(Context::Background(), *q);
      if (!r.ok()) co_return;
      auto wire = r->Pack();
      if (!wire.ok()) co_return;
      out = {uint8_t(wire->size() >> 8), uint8_t(wire->size())};
      out.insert(out.end(), wire->begin(), wire->end());
    } else if (!empty) {
      dns::Msg r;
      r.SetReply(*q);
      if (!ip.empty()) (void)r.AddRecord(dns::Section::Answer, q->FirstQuestion().Name + " 60 IN A " + ip);
      if (!foreign.empty()) (void)r.SetQuestionName(foreign);
      auto wire = r.Pack();
      if (!wire.ok()) co_return;
      out = {uint8_t(wire->size() >> 8), uint8_t(wire->size())};
      out.insert(out.end(), wire->begin(), wire->end());
    }
    (void)co_await s->Write(out);
    s->CloseWrite();
    // Wait for the client's end before the stream goes.
    (void)co_await s->Read(more);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  transport::quic::ListenerPtr listener_;
  std::string resetSecret_ = std::string(32, 'k');
  uint16_t port_ = 0;
};

}  // namespace krav::testsupport
