// An AnyTLS session: many streams over one secured connection, in the
// client or the server role. Every write to the connection goes through one
// lock; a new client session collects its settings and the first SYN and
// sends them with the first data as packet 1, and the client pads its
// writes by the scheme of its holder until the scheme's "stop".
//
// The receive loop is the only reader of the connection and hands each
// stream's payload over synchronously: a stream whose reader does not read
// holds up the whole session until it reads or dies.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/anytls/frame.hpp"
#include "transport/anytls/padding.hpp"
#include "transport/anytls/pipe.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::buf {
class Buffer;
}
namespace krav::net::socket {
class TcpConn;
}

namespace krav::transport::anytls::session {

class Session;

class Stream final : public StreamConn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, std::shared_ptr<Session> session);
  ~Stream() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Over 65,535 bytes: several data frames in one write of the connection.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // A buffer with room for the header in front (a relay's, see
  // FrontHeadroom) goes out as one frame without a copy.
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  size_t FrontHeadroom() const override { return kHeaderSize; }
  // closeWithError with the closed-pipe error: one FIN.
  Error Close() override;
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  // Consulted by Write when it starts.
  Error SetWriteDeadline(TimePoint t) override;

  // Server role: the outbound's result, reported once (a SYNACK, to peers
  // of version 2 or later).
  awaitable<Status> HandshakeSuccess();
  awaitable<Status> HandshakeFailure(Error err) override;
  bool OffersHandshakeFailure() const override;

  // The first call ends the stream with err: reads and writes then fail
  // with it, the die hook runs and a FIN goes out (on a task of its own,
  // after the writes already made). Later calls give the first error.
  Error closeWithError(Error err);
  // The end without a FIN (the peer's FIN, the session's end).
  void closeLocally();

  uint32_t ID() const { return id_; }
  // Run once when the stream dies.
  void SetDieHook(std::function<void()> hook);
  Error DieErr() const;

 private:
  friend class Session;
  Error dieErr() const;
  bool die(Error err);  // false when already dead

  uint32_t id_;
  std::shared_ptr<Session> sess_;
  std::shared_ptr<RecvPipe> pipe_ = std::make_shared<RecvPipe>();  // what the session receives for it
  std::atomic<TimePoint::rep> writeDeadline_{0};
  std::atomic<bool> dead_{false};
  std::atomic<bool> reported_{false};
  mutable std::mutex mu_;
  std::function<void()> dieHook_;
  Error dieErr_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  // Server role: called for each new stream, on a task of its own.
  using NewStreamFunc = std::function<awaitable<void>(StreamPtr)>;

  Session(StreamConnPtr conn, padding::HolderPtr padding, bool isClient, bool sendPadding,
          NewStreamFunc onNewStream = {});
  ~Session();

  static std::shared_ptr<Session> NewClientSession(StreamConnPtr conn, padding::HolderPtr padding);
  static std::shared_ptr<Session> NewServerSession(StreamConnPtr conn, padding::HolderPtr padding,
                                                   NewStreamFunc onNewStream);

  // Client: collects the settings; the receive loop starts beside the caller
  // (on its strand) with the first stream. Server: runs the receive loop
  // until the session ends; new streams' callbacks run beside it.
  awaitable<void> Run();
  // Client only.
  awaitable<Result<StreamPtr>> OpenStream();
  // The first call ends the session; later ones give the closed-pipe error.
  Error Close();
  bool IsClosed() const { return die_.load(); }

  void SetDieHook(std::function<void()> hook);
  uint8_t PeerVersion() const { return peerVersion_.load(); }
  size_t NumStreams() const;
  // Writes that reached the padding stage.
  uint32_t Packets() const { return pktCounter_.load(); }
  // A SYN watcher is armed (tests).
  bool SynAckPending() const {
    std::lock_guard g(synDoneLock_);
    return synAlarm_ != 0;
  }
  // Where the receive loop runs now (tests); empty before it starts.
  Executor ReceiveExecutor() const {
    std::lock_guard g(moveMu_);
    return recvEx_;
  }
  // Raw bytes as one packet through the buffering and padding stage, as
  // every frame goes (tests of the padding).
  awaitable<Status> WritePacket(std::vector<uint8_t> b) { return writeConn(std::move(b), false); }

  // Set by the client pool, under its idle lock.
  uint64_t seq = 0;
  TimePoint idleSince{};
  // How long a stream other than the first waits for its SYNACK.
  Clock::duration synAckTimeout = std::chrono::seconds(3);

 private:
  friend class Stream;
  // What the receive loop carries when it moves to another strand.
  struct RecvState;
  static awaitable<void> recvLoop(std::shared_ptr<Session> self, std::shared_ptr<RecvState> st);
  // Ends without an error and with moveTo set when the loop is to go on there.
  awaitable<Error> recvFrames(RecvState& st, std::optional<Executor>& moveTo);
  awaitable<Status> fill(buf::Buffer& b, size_t need);
  // A stream the peer opened.
  void openPeerStream(uint32_t id);
  void startReceiving();
  awaitable<Status> writeConn(std::vector<uint8_t> b, bool controlDeadline);
  awaitable<Status> writeControlFrame(std::vector<uint8_t> frame);
  awaitable<Status> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {});
  awaitable<Result<size_t>> writeDataFrame(uint32_t sid, std::span<const uint8_t> payload);
  // frame as it is when nothing is buffered or padded, else as writeConn.
  awaitable<Status> writeFrameInPlace(std::span<const uint8_t> frame);
  StreamPtr findStream(uint32_t id) const;
  void removeStream(uint32_t id);
  void cancelSynWatcher();

  StreamConnPtr conn_;
  // Set when conn_ can hand data frames to the streams' readers in place.
  std::unique_ptr<Source> source_;
  AsyncMutex connLock_;
  mutable std::mutex streamLock_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> streamId_{0};
  std::atomic<bool> die_{false};
  std::mutex hookMu_;
  std::function<void()> dieHook_;
  mutable std::mutex synDoneLock_;
  uint64_t synAlarm_ = 0;
  padding::HolderPtr padding_;
  std::atomic<uint8_t> peerVersion_{0};
  bool isClient_;
  // Under connLock_.
  bool sendPadding_;
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;
  std::atomic<uint32_t> pktCounter_{0};
  NewStreamFunc onNewStream_;
  Executor ex_;  // of Run's caller
  std::atomic<bool> receiving_{false};
  // Client: the strand of the task that took the idle session, where the
  // receive loop goes on from its next frame.
  std::atomic<bool> moveWanted_{false};
  mutable std::mutex moveMu_;
  std::optional<Executor> moveTo_;
  Executor recvEx_;
  // The socket below conn_, when it is one: it goes to the lane of the task
  // that took the idle session, so a wait wakes the one thread that reads.
  std::shared_ptr<net::socket::TcpConn> tcp_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace krav::transport::anytls::session
