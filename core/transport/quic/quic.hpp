// QUIC on ngtcp2 with GnuTLS running the handshake, over any packet
// connection of the core (so a name server's proxy or interface applies).
// The server's certificates are checked by the core's own verifier (roots,
// clock, pins and texts of the TLS configuration), not by GnuTLS.
//
// One connection is driven by three tasks (packet reader, timer, writer
// flushes) meeting under the connection's lock, never held across a
// suspension. Streams are byte streams with a FIN (CloseWrite) and a reset
// (Close). The server side serves the tests' own peers.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/tls/config.hpp"
#include "transport/quic/congestion.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::quic {

// Address-validation tokens from NEW_TOKEN frames, by server origin: at
// most maxOrigins origins (the oldest forgotten), perOrigin tokens each.
class TokenStore {
 public:
  TokenStore(size_t maxOrigins, size_t perOrigin) : maxOrigins_(maxOrigins), perOrigin_(perOrigin) {}
  void Put(const std::string& origin, std::string token);
  // The newest token of origin, taken out of the store; empty when none.
  std::string Pop(const std::string& origin);

 private:
  std::mutex mu_;
  size_t maxOrigins_, perOrigin_;
  std::vector<std::pair<std::string, std::vector<std::string>>> origins_;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

// What resuming a server's session with early data needs: the TLS ticket
// and the transport parameters of the connection that got it, the latest
// of each origin.
class SessionStore {
 public:
  struct Session {
    std::string ticket;
    std::string params;  // the server's transport parameters, as ngtcp2 holds them
  };
  void Put(const std::string& origin, Session s);
  std::optional<Session> Get(const std::string& origin);
  void Drop(const std::string& origin);

 private:
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};
using SessionStorePtr = std::shared_ptr<SessionStore>;

struct Config {
  // PING frames after this long without sending; zero: none.
  std::chrono::milliseconds KeepAlivePeriod{0};
  std::chrono::milliseconds MaxIdleTimeout{30000};
  std::chrono::milliseconds HandshakeTimeout{10000};
  TokenStorePtr Tokens;
  // Resumed sessions; with EarlyData a dial that has one returns at once
  // and streams go out as 0-RTT data.
  SessionStorePtr Sessions;
  // On a listener: session tickets, and 0-RTT data taken from clients that
  // resume one, under GnuTLS's anti-replay window.
  bool EarlyData = false;
  // Unidirectional streams the peer may open at a time (HTTP/3 servers
  // open three, control and QPACK, and may open reserved ones).
  uint64_t PeerUniStreams = 0;
  // Bidirectional streams the peer may open at a time; -1: 100 on a
  // server, none on a client.
  int64_t PeerStreams = -1;
  // Flow control: what the peer may send ahead of our reads on one stream
  // and on the whole connection, and how far ngtcp2 may grow each window
  // as reads keep up (0: it stays at the initial value).
  uint64_t InitialStreamWindow = 256 * 1024;
  uint64_t MaxStreamWindow = 0;
  uint64_t InitialConnWindow = 1024 * 1024;
  uint64_t MaxConnWindow = 0;
  // The largest DATAGRAM frame accepted from the peer; 0: no datagrams.
  uint64_t MaxDatagramFrameSize = 0;
  // Datagrams that may wait to be sent and to be taken; more are dropped,
  // as the wire may drop them. A sender whose bursts are larger (a tunnel
  // carrying a TCP stack's send buffer) sizes them to its burst: a datagram
  // dropped here is a segment that TCP must send again.
  size_t DatagramSendQueue = 256;
  size_t DatagramReceiveQueue = 128;
  // UDP payload of every packet from the first on; 0: ngtcp2's 1200
  // growing by path-MTU discovery up to 1452.
  size_t InitialPacketSize = 0;
  bool DisablePathMTUDiscovery = false;
  // Leaves the server name out of the handshake while the certificate is
  // still checked against it.
  bool OmitServerName = false;
  // Encrypted Client Hello: GnuTLS 3.7 has none, so asking for it fails the
  // dial.
  bool ECH = false;
  // A client connection that carries no open bidirectional stream moves,
  // with its socket, to the lane a new stream is opened from (a plain UDP
  // socket of ours only): a user whose streams come from every lane in turn
  // would otherwise hand nearly every read and write between two threads.
  bool FollowOpener = false;
  // A congestion controller of our own for each new connection (a
  // listener's too); unset: ngtcp2's CUBIC.
  std::function<CongestionControllerPtr()> NewController;
};

// The peer rejected early data ("0-RTT rejected").
const Error& ErrEarlyDataRejected();
// Causes the connection errors below carry.
const Error& ErrApplicationNoError();  // an application close with code 0
const Error& ErrIdleTimeout();
const Error& ErrStatelessReset();
const Error& ErrTransportNoError();  // a transport close with NO_ERROR

// A datagram that does not fit one packet now (SendDatagram tells the size
// that does).
const Error& ErrDatagramTooLarge();
// The peer's stream limit is reached (OpenStreamNow).
const Error& ErrStreamLimit();

// Whether a new connection may succeed after e: an application close with
// code 0, an idle time-out, a stateless reset, a transport close with
// NO_ERROR, or rejected early data.
bool IsRetryable(const Error& e);

struct ConnImpl;
struct StreamImpl;

class Stream final : public StreamConn {
 public:
  Stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamImpl> st);
  ~Stream() override;
  int64_t ID() const;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // A read of at most max bytes into into, which holds just them after it
  // (its earlier contents are gone): when all that waits fits, the
  // stream's buffer is handed over instead of copied.
  awaitable<Result<size_t>> ReadInto(std::vector<uint8_t>& into, size_t max);
  // Queues b (and a FIN) without waiting; the connection sends it at its
  // next flush (Conn::Flush).
  Error Send(std::span<const uint8_t> b, bool fin);
  // The same for bytes given in parts (a frame head and its payload),
  // queued together as one piece.
  Error Send(std::span<const std::span<const uint8_t>> parts, bool fin);
  // Ends the sending side with a FIN.
  Error CloseWrite() override;
  // Resets what is not finished and forgets the stream.
  Error Close() override;
  // Fails waiting reads and writes with err at once (a caller's context
  // that ended).
  void Abort(Error err);
  // Stops the receiving side (STOP_SENDING with code); reads fail.
  void CancelRead(uint64_t code);
  // Resets the sending side (RESET_STREAM with code); writes fail.
  void CancelWrite(uint64_t code);
  // A passed deadline fails reads (writes) with ErrTimeout(); a zero time
  // clears it.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamImpl> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Conn {
 public:
  explicit Conn(std::shared_ptr<ConnImpl> impl);
  ~Conn();
  // A client connection over pc (which the connection owns from now on) to
  // remote: the handshake with tls's ServerName (also an IP text),
  // NextProtos and checks, bounded by ctx and the handshake time-out.
  // Raises the socket's receive buffer (as Listener::Listen does).
  static awaitable<Result<std::shared_ptr<Conn>>> Dial(ContextPtr ctx, DatagramConnPtr pc, AddrPtr remote,
                                                       component::tls::ConfigPtr tls, Config cfg);
  // A new bidirectional stream, waiting while the peer's limit is reached.
  awaitable<Result<StreamPtr>> OpenStream(ContextPtr ctx);
  // A new bidirectional stream at once, or ErrStreamLimit() while the
  // peer's limit is reached.
  Result<StreamPtr> OpenStreamNow();
  // A new unidirectional stream, or an error when the peer allows none.
  Result<StreamPtr> OpenUniStream();
  // Waits until the handshake completed (after an early dial), or fails
  // with the connection's error.
  awaitable<Status> HandshakeDone(ContextPtr ctx);
  // Keying material from the TLS exporter (RFC 5705, RFC 8446 7.5), once
  // the handshake completed.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;
  // Sends one unreliable datagram (RFC 9221). One that cannot fit a packet
  // now fails with ErrDatagramTooLarge() and *fits the largest payload
  // that would; without the peer's support it fails too.
  Error SendDatagram(std::span<const uint8_t> b, size_t* fits = nullptr);
  // The same for a datagram given in two parts (a head and a payload
  // view), joined as it is queued.
  Error SendDatagram(std::span<const uint8_t> head, std::span<const uint8_t> payload, size_t* fits = nullptr);
  // The next datagram the peer sent (Config::DatagramReceiveQueue wait;
  // more are dropped).
  awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr ctx);
  // Every datagram waiting, at least one (waiting for it), in out, in
  // order; the buffers out held go back to the connection, which fills
  // them with the next datagrams (no allocation per datagram). Empty, or
  // the connection's or ctx's error.
  awaitable<Error> ReceiveDatagrams(ContextPtr ctx, std::vector<std::vector<uint8_t>>& out);
  // Streams the peer opens go to handler (on the connection's thread; it
  // must not block); those that came before are handed over at once.
  void OnPeerStream(std::function<void(StreamPtr)> handler);
  // Without such a handler: the next bidirectional (unidirectional) stream
  // the peer opened, or the connection's error once it ended.
  awaitable<Result<StreamPtr>> AcceptStream(ContextPtr ctx);
  awaitable<Result<StreamPtr>> AcceptUniStream(ContextPtr ctx);
  // Sends what the streams queued.
  void Flush();
  // Whether the dial resumed a session with early data, and whether the
  // server took it (known once the handshake completed).
  bool EarlyDataAttempted() const;
  bool EarlyDataAccepted() const;
  bool HandshakeComplete() const;
  // Sends CONNECTION_CLOSE with the application code and reason.
  Error CloseWithError(uint64_t code, std::string reason);
  // Why the connection ended; empty while it lives.
  Error Err() const;
  std::string NegotiatedProtocol() const;
  // The certificates the peer presented (DER, leaf first), once the
  // handshake completed; a listener's client only with
  // RequestClientCertificate.
  std::vector<std::vector<uint8_t>> PeerCertificates() const;
  AddrPtr LocalAddr() const;
  // The peer's address on the path in use (a server's client may move).
  AddrPtr RemoteAddr() const;
  // Where the connection's tasks run (a lane); its users save a thread
  // change per wake-up by running there too. With FollowOpener it may
  // change when a stream is opened.
  Executor GetExecutor() const;
  // Times the connection moved to an opener's lane (FollowOpener).
  uint64_t Moves() const;
  // Replaces the congestion controller in use (ngtcp2's or an earlier
  // one) at once, also mid-transfer; the old one is dropped.
  Error SetController(CongestionControllerPtr controller);
  CongestionStats Congestion() const;

 private:
  std::shared_ptr<ConnImpl> impl_;
};
using ConnPtr = std::shared_ptr<Conn>;

// A server on a bound packet socket. Packets find their connection by the
// destination connection ID, so a client whose address or port changes
// (NAT rebinding, port hopping) keeps its connection.
//
// With a stream handler every stream a client opens goes to it on a task
// of its own. Without one (Listen(pc, options)) the listener accepts:
// Accept hands over each new connection before its handshake completed,
// and its streams come from AcceptStream and AcceptUniStream.
class Listener {
 public:
  struct Options {
    std::string CertificatePEM, KeyPEM;
    // The protocols accepted, in the server's order of preference.
    std::vector<std::string> ALPN;
    Config Transport;
    // Asks every client for a certificate; whatever it presents (or not)
    // is left to the caller (Conn::PeerCertificates).
    bool RequestClientCertificate = false;
    // The key of the stateless reset tokens (32 bytes; empty: a random
    // one). A server started again with the same key resets the
    // connections of its earlier run.
    std::string ResetSecret;
    // Each connection once its handshake completed (datagrams, the
    // exporter); dropping the last holder of it closes the connection.
    std::function<void(std::shared_ptr<Conn>)> OnConnection;
  };
  static Result<std::shared_ptr<Listener>> Listen(DatagramConnPtr pc, Options options,
                                                  std::function<awaitable<void>(StreamPtr)> handler);
  // An accepting listener.
  static Result<std::shared_ptr<Listener>> Listen(DatagramConnPtr pc, Options options);
  // One connection table over several sockets (a server on many ports,
  // which a hopping client moves between): a connection found by its ID
  // whichever socket a packet came in on; it answers on the socket of its
  // first packet.
  static Result<std::shared_ptr<Listener>> Listen(std::vector<DatagramConnPtr> pcs, Options options,
                                                  std::function<awaitable<void>(StreamPtr)> handler);
  static Result<std::shared_ptr<Listener>> Listen(std::vector<DatagramConnPtr> pcs, Options options);
  ~Listener();
  // The next new connection (its handshake may still run: HandshakeDone
  // waits for it); fails once the listener is closed. At most 128 wait to
  // be taken; a client beyond them is refused.
  awaitable<Result<std::shared_ptr<Conn>>> Accept(ContextPtr ctx);
  // Closes every connection with application code 0, then the socket;
  // blocks until the close packets are sent (call it from a thread, not a
  // task).
  void Close();
  // Closes the socket without telling anyone (a server that died).
  void Abort();
  // The protocol the last completed handshake agreed on.
  std::string LastProtocol() const;
  // Connections that have not ended.
  int Connections() const;
  AddrPtr Addr() const;

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::transport::quic
