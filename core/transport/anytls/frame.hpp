// AnyTLS frames: a 7-byte header (command, stream id, data length, both
// big-endian) and the data, and the rules a receiver of either role applies
// to each frame that do not touch its streams. Plain code, no I/O, so the
// fuzz tree can drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::anytls {

enum Command : uint8_t {
  cmdWaste = 0,
  cmdSYN = 1,
  cmdPSH = 2,
  cmdFIN = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// The protocol version this program speaks.
inline constexpr uint8_t kVersion = 2;

struct FrameHeader {
  uint8_t Cmd = 0;
  uint32_t StreamID = 0;
  uint16_t Length = 0;
};

FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> b);
void EncodeHeader(std::span<uint8_t, kHeaderSize> out, uint8_t cmd, uint32_t sid, uint16_t length);
// Header and data in one buffer; data must fit the 16-bit length.
std::vector<uint8_t> EncodeFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {});
// A waste frame of n zero data bytes (n + 7 bytes), appended to out.
void AppendWaste(std::vector<uint8_t>& out, size_t n);

// The data bytes that follow the header on the wire: SYN, FIN, the heart
// frames and unknown commands carry none, whatever their length says.
size_t DataLength(const FrameHeader& h);

// Settings texts: key=value lines joined by LF.
std::map<std::string, std::string> ParseSettings(std::string_view text);
std::string FormatSettings(const std::map<std::string, std::string>& settings);
// The version a settings text announces, or -1 when "v" is absent or not an
// integer.
int64_t SettingsVersion(const std::map<std::string, std::string>& settings);

// What a receiver does with one frame, apart from its streams.
struct Reaction {
  enum Kind {
    None,          // nothing (waste, heart response, unknown, ignored data)
    OpenStream,    // SYN accepted
    Push,          // PSH: hand the data to the stream
    Fin,           // FIN: the stream ends locally
    SynAck,        // SYNACK: clear the watcher; a text fails the stream
    UpdateScheme,  // client: install the pushed scheme
    AlertReceived, // the session ends (the client logs the text)
    End,           // the session ends without error (after Replies)
  } kind = None;
  // Frames to send, in order, before anything else happens.
  std::vector<std::vector<uint8_t>> Replies;
};

// The receive rules of one role: the settings exchange, the SYN check of a
// server and the heart answers.
class Receiver {
 public:
  // serverScheme: for a server, the raw scheme and its MD5 in force.
  explicit Receiver(bool isClient) : isClient_(isClient) {}

  // h with its data (DataLength bytes, already read).
  Reaction Handle(const FrameHeader& h, std::span<const uint8_t> data, std::string_view serverMd5 = {},
                  std::span<const uint8_t> serverRawScheme = {});

  bool SettingsReceived() const { return settingsReceived_; }
  uint8_t PeerVersion() const { return peerVersion_; }

 private:
  bool isClient_;
  bool settingsReceived_ = false;
  uint8_t peerVersion_ = 0;
};

inline constexpr std::string_view kAlertNoSettings = "client did not send its settings";

}  // namespace krav::transport::anytls
