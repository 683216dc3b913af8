// What the tunnel server reads and writes on the wire itself: the request
// head, the request bodies (chunked, sized or up to the end), the replaying
// connection and the fixed response heads.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "net/conn/bufio_reader.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::sudoku::tunnel {

// The pull and single-request answers' head, followed by a chunked body.
inline constexpr std::string_view kStreamingHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
static_assert(kStreamingHead.size() == 177);

// The ten paths tunnel requests may use below the root.
bool isTunnelPath(std::string_view path);
// The path without the root, and whether it is one of the tunnel's.
std::pair<std::string, bool> isAllowedBasePath(std::string_view pathRoot, std::string_view path);

std::string_view reasonPhrase(int status);
// One complete short answer; an empty body is the reason phrase.
std::string simpleHTTPResponse(int status, std::string_view body);
awaitable<Status> writeSimpleHTTPResponse(StreamConn& w, int status, std::string_view body);
std::string authorizeHTTPResponse(std::string_view body);

// One chunk of the chunked coding carrying data as it is, or (poll) as one
// standard base64 line, built in one buffer.
std::string pullChunk(std::span<const uint8_t> data, bool poll);
// The chunk in one write.
awaitable<Status> writePullChunk(StreamConn& w, std::span<const uint8_t> data, bool poll);

// The pull's chunk writer: payload is read straight into Space(), between
// room for the chunk's size line and its CRLF, so a stream chunk goes out
// without a copy; poll lines are encoded into a buffer kept for the next.
class pullChunkWriter {
 public:
  // A chunk carries as much as one read takes, so a bulk download costs
  // few writes; a poll chunk holds as many lines as that needs, each line
  // far below the client's 64 KiB.
  static constexpr size_t kStreamPayload = 256 * 1024;
  static constexpr size_t kPollPayload = 256 * 1024;
  static constexpr size_t kPollLine = 32768;
  explicit pullChunkWriter(bool poll);
  std::span<uint8_t> Space() { return {buf_.data() + kRoom, payload_}; }
  // The first n bytes of Space() as one chunk, in one write.
  awaitable<Status> Write(StreamConn& w, size_t n);

 private:
  static constexpr size_t kRoom = 16;
  static size_t pollText(size_t n);
  bool poll_;
  size_t payload_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> text_;
};

struct httpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string, std::less<>> headers;  // lower-case name, first value

  std::string_view Get(std::string_view name) const;
};

inline constexpr size_t kMaxTunnelHead = 32768;

struct readHeaderResult {
  std::optional<httpRequestHeader> head;  // none on error
  Error err;
  std::vector<uint8_t> consumed;  // every byte taken from the reader, in order
  std::vector<uint8_t> buffered;  // what the reader held beyond them
};
awaitable<readHeaderResult> readHTTPHeader(net::BufferedReader& r);

// Replays bytes read before it was made, then reads the connection.
class preBufferedConn final : public StreamConn {
 public:
  preBufferedConn(StreamConnPtr inner, std::vector<uint8_t> bytes, bool rejected);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  bool IsHTTPMaskRejected() const { return rejected_; }
  // The bytes it was made with, even after they were read; none when empty.
  std::optional<std::vector<uint8_t>> GetBufferedAndRecorded() const;
  const StreamConnPtr& Inner() const { return inner_; }

 private:
  StreamConnPtr inner_;
  std::vector<uint8_t> recorded_;
  size_t pos_ = 0;
  bool rejected_;
};

std::shared_ptr<preBufferedConn> newPreBufferedConn(StreamConnPtr c, std::span<const uint8_t> bytes);
std::shared_ptr<preBufferedConn> newRejectedPreBufferedConn(StreamConnPtr c, std::span<const uint8_t> bytes);

// A request body: reads give its bytes and then the end of stream.
class requestBodyReader {
 public:
  virtual ~requestBodyReader() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
};
using requestBodyReaderPtr = std::unique_ptr<requestBodyReader>;

// Chunked when "transfer-encoding" holds "chunked", else "content-length"
// bytes, else up to the end. A length that is not a non-negative decimal is
// "invalid content-length".
Result<requestBodyReaderPtr> newRequestBodyReader(StreamConnPtr c, const httpRequestHeader& head);
// The chunked decoding of r (exposed for the fuzz target).
requestBodyReaderPtr newChunkedBodyReader(std::unique_ptr<net::BufferedReader> r);
requestBodyReaderPtr newSizedBodyReader(std::unique_ptr<net::BufferedReader> r, int64_t n);

// Reads the body whole, up to limit bytes (a body that long is cut there).
awaitable<Result<std::vector<uint8_t>>> readBodyLimited(requestBodyReader& r, size_t limit);

// A poll upload body decoded: one standard base64 line per piece, blank
// lines skipped. An undecodable line stops it: pieces holds those before it
// (which are still delivered) and err its error.
struct pollUpload {
  std::vector<std::vector<uint8_t>> pieces;
  Error err;
};
pollUpload decodePollUpload(std::span<const uint8_t> body);

// The lines of a poll pull's body as it arrives: LF ended (a CR before it
// dropped), at most 64 KiB, blank ones skipped, each decoded as standard
// base64. A line cut by the end of one Feed goes on in the next.
class pollLineReader {
 public:
  struct Fed {
    std::vector<std::vector<uint8_t>> pieces;  // the lines completed, before any error
    Error tooLong;                             // a line past the limit: the body is unusable
    Error undecodable;                         // a line that is not base64
  };
  static constexpr size_t kMaxLine = 64 * 1024;
  Fed Feed(std::span<const uint8_t> b);

 private:
  std::string line_;
};

}  // namespace krav::transport::sudoku::tunnel
