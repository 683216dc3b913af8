// TUIC version 5: commands, the exporter token, and UDP packets split over
// QUIC datagrams and put together again.
#pragma once

#include "common/buf/bytes_pool.hpp"
#include "common/lru/lru.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/tuic/address.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace krav::transport::quic {
class Conn;
}

namespace krav::transport::tuic::v5 {

inline constexpr uint8_t kVersion = 5;
enum CommandType : uint8_t { Authenticate = 0, Connect = 1, Packet = 2, Dissociate = 3, Heartbeat = 4 };

struct CommandHead {
  uint8_t VER = kVersion;
  uint8_t TYPE = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct AuthenticateCmd {
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, AuthenticateCmd& out, Error& err);
};

struct ConnectCmd {
  Address ADDR;
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, ConnectCmd& out, Error& err);
};

// DATA is a view: of the datagram or stream bytes it was read from, or of
// what the writer was given.
struct PacketCmd {
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  std::span<const uint8_t> DATA;

  // The size estimate: 11 + address bytes + payload (the port not counted).
  size_t BytesLen() const { return 11 + ADDR.Len + DATA.size(); }
  // The size on the wire.
  size_t WireLen() const { return 10 + ADDR.WireLen() + DATA.size(); }
  void WriteTo(std::vector<uint8_t>& out) const;
  // Into p, which holds WireLen() bytes; past them.
  uint8_t* Put(uint8_t* p) const;
  static size_t Decode(std::span<const uint8_t> b, PacketCmd& out, Error& err);
};

struct DissociateCmd {
  uint16_t ASSOC_ID = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, DissociateCmd& out, Error& err);
};

// The head of a command (no check of the version).
size_t DecodeHead(std::span<const uint8_t> b, CommandHead& out);

// Whole commands in a datagram (or any bytes held in full).
Result<AuthenticateCmd> ReadAuthenticate(std::span<const uint8_t> b);
Result<ConnectCmd> ReadConnect(std::span<const uint8_t> b);
Result<PacketCmd> ReadPacket(std::span<const uint8_t> b);
// A packet whose head (all before DATA) and DATA lie apart, as
// FragWriteNative hands them out; DATA views payload.
Result<PacketCmd> ReadPacket(std::span<const uint8_t> head, std::span<const uint8_t> payload);
Result<DissociateCmd> ReadDissociate(std::span<const uint8_t> b);
Result<CommandHead> ReadCommandHead(std::span<const uint8_t> b);

// Off a stream; head: the two bytes read already, or empty. A packet's
// DATA points into buf.
awaitable<Result<CommandHead>> ReadCommandHead(StreamConn& s);
awaitable<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead head, StreamConn& s);
awaitable<Result<ConnectCmd>> ReadConnect(StreamConn& s);
awaitable<Result<PacketCmd>> ReadPacketWithHead(CommandHead head, StreamConn& s, std::vector<uint8_t>& buf);
awaitable<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead head, StreamConn& s);

// The 32-byte token: the connection's TLS exporter with the UUID's raw
// bytes as label and the password as context.
Result<std::array<uint8_t, 32>> GenToken(const quic::Conn& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password);

// BytesLen of a packet to an IPv6 address with no data (27), and the
// largest fragment payload a client sends (1197 less that).
extern const size_t PacketOverheadEstimate;
extern const size_t MaxFragmentPayload;

// One fragment: its head, then its share of the payload (a view of the
// template's DATA); the datagram is the two together.
using FragmentSend = std::function<Error(std::span<const uint8_t> head, std::span<const uint8_t> payload)>;

// Sends the template's DATA in fragments of at most frag bytes, each one
// datagram whose head is encoded into buf (grown as needed, its size not
// the head's); the address on the first only. More than 255 fragments
// cannot be said: such a payload fails before anything is sent.
Error FragWriteNative(const PacketCmd& tpl, size_t frag, std::vector<uint8_t>& buf, const FragmentSend& send);

// A packet put together again: DATA views data (or the fragment fed, when
// it was whole).
struct Assembled {
  PacketCmd packet;
  buf::GrowBufferPtr data;
};

// Reassembly of one association's fragments: bags by PKT_ID, each
// forgotten 10 s after it was made or last fed (expired bags go when looked
// up, and from the least recently fed end whenever a bag is made). Bags,
// their slot tables and the index are kept and reused, and fragments that
// come in order are written once, straight after each other into the
// buffer that is handed out: a packet costs no allocation once warm. A
// caller that keeps its Assembled from packet to packet gives the buffer
// it held back (Feed replaces it) for the next packet's bytes.
class deFragger {
 public:
  // now: the wall clock of the bags' ages (tests inject one).
  explicit deFragger(lru::NowFunc now = nullptr);
  // Whether a whole packet came out (into out).
  bool Feed(const PacketCmd& p, Assembled& out);

 private:
  struct Slot {
    uint32_t off = 0;  // in the bag's data
    uint16_t len = 0;
    bool filled = false;
  };
  struct Bag {
    uint16_t id = 0;
    int64_t expires = 0;  // whole seconds
    int32_t prev = -1, next = -1;  // the recency list, least recent first
    uint8_t total = 0;  // 0: no fragment yet
    int count = 0;
    bool inOrder = true;  // every fragment so far came as the next index
    std::vector<Slot> slots;
    buf::GrowBufferPtr data;  // the fragments' bytes in the order they came
    PacketCmd first;          // slot 0's fields and address
  };

  int32_t find(uint16_t id) const;
  int32_t make(uint16_t id, int64_t expires);
  void drop(int32_t i);
  void unlink(int32_t i);
  void linkLast(int32_t i);
  void indexInsert(uint16_t id, int32_t bag);
  void indexErase(uint16_t id);
  void purge(int64_t now);
  void keep(buf::GrowBufferPtr& b);  // into reuse_ when it fits

  // Held for one fragment's bookkeeping and copy: spinning is cheaper
  // than a mutex for that, and fragments of one association seldom race.
  class spinLock {
   public:
    void lock() {
      while (held_.exchange(true, std::memory_order_acquire))
        while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  lru::NowFunc now_;
  spinLock mu_;
  buf::GrowBufferPtr reuse_;  // taken back from out, for the next bag
  std::vector<Bag> bags_;      // live and spare
  std::vector<int32_t> spare_;  // indices of unused bags
  // Open addressing by PKT_ID: a bag index, or -1.
  std::vector<int32_t> index_;
  size_t live_ = 0;
  int32_t oldest_ = -1, newest_ = -1;
};

}  // namespace krav::transport::tuic::v5
