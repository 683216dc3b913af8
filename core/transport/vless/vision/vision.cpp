/*
 * Runs the framed start of a Vision stream and the switch out of it, with a separate state machine
 * for each direction. Read works through head, content and padding until a frame's command ends
 * the framing, then reads plainly from reader_. Write cuts its input into pieces, frames each one,
 * and once a piece carries an ending command sends what follows unframed through writer_. Both
 * feed filter_, so bytes seen by one direction can change the command the other picks.
 * readRemaining_ holds bytes taken from below but not yet delivered, and must drain before
 * anything newer is read.
 */
#include "transport/vless/vision/vision.hpp"

#include "common/buf/buffer.hpp"
#include "common/log/log.hpp"
#include "net/conn/io.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace krav::transport::vless::vision {

namespace {

constexpr size_t kMaxRecorded = 16;
// Read asks for up to this much even when the caller's buffer is smaller, and keeps the surplus in
// readRemaining_.
constexpr size_t kReadPiece = 8192;

// Uniform in 0..n-1. n must be at least 1, because n - 1 would wrap for 0. Each thread has its own
// generator, so no lock is needed.
uint32_t Rand(uint32_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

}  // namespace

std::string ShortUUIDHash(std::span<const uint8_t> uuid) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(uuid.data(), uuid.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

// reader_ and writer_ copy the member upper_, which is declared before them and so is already set;
// the parameter has been moved from by then.
Conn::Conn(StreamConnPtr upper, OuterLayer outer, const std::array<uint8_t, 16>& uuid)
    : upper_(std::move(upper)), outer_(std::move(outer)), uuid_(uuid), reader_(upper_), writer_(upper_) {}

void Conn::filter(std::span<const uint8_t> chunk) {
  std::lock_guard l(filterMu_);
  if (filter_.packetsToFilter > 0) FilterTLS(filter_, chunk);
}

void Conn::note(std::vector<Record>& list, Record r) const {
  std::lock_guard l(recordMu_);
  if (list.size() < kMaxRecorded) list.push_back(r);
}

std::vector<Conn::Record> Conn::ReadFrames() const {
  std::lock_guard l(recordMu_);
  return readFrames_;
}

std::vector<Conn::Record> Conn::WrittenFrames() const {
  std::lock_guard l(recordMu_);
  return writtenFrames_;
}

// With 3000 bytes held and a 2000-byte buffer, the first call gives 2000 and the second 1000, then
// resets. An offset below the size is what marks bytes as pending.
size_t Conn::serveRemaining(std::span<uint8_t> b) {
  size_t n = std::min(b.size(), readRemaining_.size() - readRemainingOff_);
  std::memcpy(b.data(), readRemaining_.data() + readRemainingOff_, n);
  readRemainingOff_ += n;
  if (readRemainingOff_ == readRemaining_.size()) {
    readRemaining_.clear();
    readRemainingOff_ = 0;
  }
  return n;
}

bool Conn::ReadCached(buf::Buffer& out) {
  if (readRemainingOff_ >= readRemaining_.size()) {
    // A view handed out before stays valid until now, the next call.
    readRemaining_.clear();
    readRemainingOff_ = 0;
    return false;
  }
  out = buf::Buffer::As(std::span<uint8_t>(readRemaining_.data() + readRemainingOff_,
                                           readRemaining_.size() - readRemainingOff_));
  // Only the offset moves. Read now sees nothing pending, while the storage stays in place for the
  // view just handed out.
  readRemainingOff_ = readRemaining_.size();
  return true;
}

// Loads the command and the two lengths that drive Read's loop. Only the first head of the stream
// has the 16 UUID bytes in front, so h is moved past them before parsing.
awaitable<Status> Conn::readHead() {
  uint8_t head[kFrameHeadWithUUID];
  size_t n = readFilterUUID_ ? kFrameHeadWithUUID : kFrameHead;
  if (auto st = co_await net::ReadFull(*upper_, std::span<uint8_t>(head, n)); !st.ok()) co_return st.error();
  const uint8_t* h = head;
  if (readFilterUUID_) {
    readFilterUUID_ = false;
    if (std::memcmp(head, uuid_.data(), 16) != 0) {
      auto err = errorf("XTLS Vision server responded unknown UUID: {}", ShortUUIDHash({head, 16}));
      log::Errorln("{}", err.Message());
      co_return err;
    }
    h += 16;
  }
  auto f = ParseFrameHead(std::span<const uint8_t, kFrameHead>(h, kFrameHead));
  readLastCommand_ = f.command;
  readRemainingContent_ = f.content;
  readRemainingPadding_ = f.padding;
  note(readFrames_, {f.command, f.content, f.padding});
  log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", f.command, f.content,
               f.padding);
  co_return Status();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (readRemainingOff_ < readRemaining_.size()) co_return serveRemaining(b);
  while (readProcess_.load()) {
    if (readRemainingContent_ > 0) {
      // Never past this frame's content, or padding would be delivered as payload. With 20000
      // bytes left, a 1000-byte buffer gives want = 8192 and goes through readRemaining_, while a
      // 16384-byte buffer is filled directly.
      size_t want = std::min(readRemainingContent_, std::max(b.size(), kReadPiece));
      if (b.size() >= want) {
        auto n = co_await upper_->Read(b.first(want));
        if (!n.ok()) co_return n.error();
        readRemainingContent_ -= *n;
        filter(b.first(*n));
        co_return *n;
      }
      readRemaining_.resize(want);
      readRemainingOff_ = 0;
      auto n = co_await upper_->Read(readRemaining_);
      if (!n.ok()) {
        // The vector was already grown to want bytes; left so, the next Read would serve them as
        // payload.
        readRemaining_.clear();
        co_return n.error();
      }
      readRemaining_.resize(*n);
      readRemainingContent_ -= *n;
      filter(readRemaining_);
      co_return serveRemaining(b);
    }
    if (readRemainingPadding_ > 0) {
      if (auto st = co_await net::Discard(*upper_, readRemainingPadding_); !st.ok()) co_return st.error();
      readRemainingPadding_ = 0;
    }
    // A command acts only when its frame's content and padding are used up. The initial state is
    // Continue with both lengths 0, which is how the first Read comes to fetch the first head.
    switch (readLastCommand_) {
      case kCommandContinue:
        if (auto st = co_await readHead(); !st.ok()) co_return st.error();
        continue;
      case kCommandEnd:
        // reader_ is still upper_ here, so the read after the loop stays on the outer layer.
        readEnd_ = kCommandEnd;
        readProcess_ = false;
        break;
      case kCommandDirect: {
        // What the outer layer already holds comes first: its decrypted
        // bytes, then the raw bytes it received past its last record.
        std::vector<uint8_t> held;
        if (outer_.takePlaintext) held = outer_.takePlaintext();
        if (outer_.takeRawInput) {
          auto raw = outer_.takeRawInput();
          held.insert(held.end(), raw.begin(), raw.end());
        }
        reader_ = outer_.transport;
        readEnd_ = kCommandDirect;
        readProcess_ = false;
        log::Debugln("XTLS Vision direct read start");
        if (!held.empty()) {
          readRemaining_ = std::move(held);
          readRemainingOff_ = 0;
          // Set after the held bytes are in readRemaining_, so a caller that now bypasses this
          // layer can still collect them through ReadCached.
          readDirect_ = true;
          co_return serveRemaining(b);
        }
        readDirect_ = true;
        // Nothing read: return at once, so that a copier bypasses this
        // layer now rather than after the next bytes.
        co_return size_t(0);
      }
      default:
        log::Debugln("XTLS Vision read unknown command: {}", readLastCommand_);
        co_return errorf("XTLS Vision read unknown command: {}", readLastCommand_);
    }
  }
  auto n = co_await reader_->Read(b);
  co_return n;
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!writeFilter_.load()) {
    auto w = co_await writer_->Write(b);
    co_return w;
  }
  const std::array<uint8_t, 16>* uuid = uuidSent_.load() ? nullptr : &uuid_;
  // An empty write still sends a padded frame without content, which delivers the UUID if it has
  // not gone out yet.
  if (b.empty()) {
    auto frame = EncodeFrame(uuid, kCommandContinue, {}, PaddingLength(0, true, Rand));
    auto w = co_await writer_->Write(frame);
    if (!w.ok()) co_return w.error();
    uuidSent_ = true;
    co_return size_t(0);
  }
  // Inspected whole, before the cut, so the commands chosen below already reflect this write.
  filter(b);
  size_t at = 0;
  for (size_t len : ReshapeLengths(b)) {
    auto piece = b.subspan(at, len);
    at += len;
    // An earlier piece of this same call may have ended the framing; the rest goes out bare,
    // through whichever writer_ that piece left.
    if (!writeFilter_.load()) {
      auto w = co_await writer_->Write(piece);
      if (!w.ok()) co_return w.error();
      continue;
    }
    uint8_t command = kCommandContinue;
    bool isTLS = false;
    {
      std::lock_guard l(filterMu_);
      isTLS = filter_.isTLS;
      // Application data in a piece over 6 bytes ends the framing, with Direct if enableXTLS is
      // set and End otherwise. Traffic not known as TLS 1.2 or above gets End once packetsToFilter
      // is down to 1.
      if (isTLS && piece.size() > 6 && IsApplicationData(piece))
        command = filter_.enableXTLS ? kCommandDirect : kCommandEnd;
      else if (!filter_.isTLS12orAbove && filter_.packetsToFilter <= 1)
        command = kCommandEnd;
    }
    uint16_t padding = PaddingLength(piece.size(), isTLS, Rand);
    auto frame = EncodeFrame(uuidSent_.load() ? nullptr : &uuid_, command, piece, padding);
    note(writtenFrames_, {command, piece.size(), padding});
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, piece.size(),
                 padding);
    auto w = co_await writer_->Write(frame);
    if (!w.ok()) co_return w.error();
    // Set only after a successful write, so a failed first frame does not count as having carried
    // the UUID.
    uuidSent_ = true;
    if (command != kCommandContinue) {
      writeEnd_ = command;
      writeFilter_ = false;
    }
    if (command == kCommandDirect) {
      // Swapped only after the frame with the Direct command went through the old writer, since
      // the peer still reads that frame there.
      writer_ = outer_.transport;
      writeDirect_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return b.size();
}

std::shared_ptr<StreamConn> Conn::Upstream() const {
  if (writeDirect_.load() || readEnd_.load() == kCommandDirect) return outer_.transport;
  return upper_;
}

// Once either direction is direct, the transport closes first and its error is the one returned;
// upper_ is closed as well and its result dropped.
Error Conn::Close() {
  if (writeDirect_.load() || readDirect_.load()) {
    Error e = outer_.transport->Close();
    (void)upper_->Close();
    return e;
  }
  return upper_->Close();
}

// Only the write side counts here: a direct reader does not change where writes go.
Error Conn::CloseWrite() {
  if (writeDirect_.load()) return outer_.transport->CloseWrite();
  return upper_->CloseWrite();
}

}  // namespace krav::transport::vless::vision
