/*
 * Converts frames and settings texts to and from bytes and decides how a receiver answers a frame.
 * A caller decodes the header, reads DataLength bytes and passes both to Receiver::Handle, then
 * sends the returned replies before acting on the reaction's kind. The receiver remembers whether
 * settings arrived and the peer's version, so frames must reach it in wire order.
 */
#include "transport/anytls/frame.hpp"

#include "transport/anytls/padding.hpp"

#include <charconv>

namespace krav::transport::anytls {

FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  FrameHeader h;
  h.Cmd = b[0];
  // Widened before shifting, since a byte of 0x80 or more would otherwise move into the sign bit
  // of int.
  h.StreamID = uint32_t(b[1]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4];
  h.Length = uint16_t(b[5] << 8 | b[6]);
  return h;
}

void EncodeHeader(std::span<uint8_t, kHeaderSize> out, uint8_t cmd, uint32_t sid, uint16_t length) {
  out[0] = cmd;
  out[1] = uint8_t(sid >> 24);
  out[2] = uint8_t(sid >> 16);
  out[3] = uint8_t(sid >> 8);
  out[4] = uint8_t(sid);
  out[5] = uint8_t(length >> 8);
  out[6] = uint8_t(length);
}

std::vector<uint8_t> EncodeFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(kHeaderSize + data.size());
  // The cast keeps the low 16 bits: 65536 bytes would be announced as 0 while still being
  // appended, and the peer would lose frame alignment.
  EncodeHeader(std::span<uint8_t, kHeaderSize>(out.data(), kHeaderSize), cmd, sid, uint16_t(data.size()));
  if (!data.empty()) std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
  return out;
}

void AppendWaste(std::vector<uint8_t>& out, size_t n) {
  // An offset rather than a pointer, because resize may reallocate.
  size_t at = out.size();
  out.resize(at + kHeaderSize + n, 0);
  EncodeHeader(std::span<uint8_t, kHeaderSize>(out.data() + at, kHeaderSize), cmdWaste, 0, uint16_t(n));
}

// Readers must advance by this and not by h.Length: after a FIN whose length says 5, the next
// header follows at once.
size_t DataLength(const FrameHeader& h) {
  switch (h.Cmd) {
    case cmdWaste:
    case cmdPSH:
    case cmdSettings:
    case cmdAlert:
    case cmdUpdatePaddingScheme:
    case cmdSYNACK:
    case cmdServerSettings:
      return h.Length;
    default:
      return 0;
  }
}

std::map<std::string, std::string> ParseSettings(std::string_view text) { return padding::ParseLines(text); }

std::string FormatSettings(const std::map<std::string, std::string>& settings) {
  // The map yields sorted keys, so equal settings give equal text, with no trailing LF: a=1 and
  // v=2 become "a=1\nv=2".
  std::string out;
  for (const auto& [k, v] : settings) {
    if (!out.empty()) out.push_back('\n');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

int64_t SettingsVersion(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("v");
  if (it == settings.end()) return -1;
  std::string_view s = it->second;
  // from_chars rejects a leading plus. With it removed "+2" gives 2, while "2x", an empty value or
  // an overflow gives -1.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

Reaction Receiver::Handle(const FrameHeader& h, std::span<const uint8_t> data, std::string_view serverMd5,
                          std::span<const uint8_t> serverRawScheme) {
  Reaction r;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (h.Cmd) {
    case cmdSYN:
      // A server refuses streams until settings have arrived: it replies with an alert on stream 0
      // and ends the session. A client skips this check.
      if (isClient_ || settingsReceived_) {
        r.kind = Reaction::OpenStream;
      } else {
        std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(kAlertNoSettings.data()), kAlertNoSettings.size());
        r.Replies.push_back(EncodeFrame(cmdAlert, 0, msg));
        r.kind = Reaction::End;
      }
      break;
    case cmdPSH:
      if (!data.empty()) r.kind = Reaction::Push;
      break;
    case cmdFIN:
      r.kind = Reaction::Fin;
      break;
    case cmdSettings:
      if (isClient_ || data.empty()) break;
      {
        auto m = ParseSettings(text);
        auto md5 = m.find("padding-md5");
        // A missing or different digest makes the server push its own scheme, queued ahead of any
        // settings reply.
        if (md5 == m.end() || md5->second != serverMd5)
          r.Replies.push_back(EncodeFrame(cmdUpdatePaddingScheme, 0, serverRawScheme));
        int64_t v = SettingsVersion(m);
        if (v >= 2) {
          // Clamped because a plain cast would wrap: 300 becomes 255, not 44. Below version 2 the
          // peer gets no server settings and peerVersion_ is left alone.
          peerVersion_ = uint8_t(std::min<int64_t>(v, 255));
          std::string mine = FormatSettings({{"v", std::to_string(kVersion)}});
          r.Replies.push_back(EncodeFrame(
              cmdServerSettings, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mine.data()), mine.size())));
        }
        // Set even when the text holds no usable version; an empty settings frame never gets here.
        settingsReceived_ = true;
      }
      break;
    case cmdAlert:
      // A zero length is a no-op frame.
      if (!data.empty()) r.kind = Reaction::AlertReceived;
      break;
    case cmdUpdatePaddingScheme:
      if (isClient_ && !data.empty()) r.kind = Reaction::UpdateScheme;
      break;
    case cmdSYNACK:
      r.kind = Reaction::SynAck;
      break;
    case cmdHeartRequest:
      // Answered in either role, echoing the stream id, even before settings arrive.
      r.Replies.push_back(EncodeFrame(cmdHeartResponse, h.StreamID));
      break;
    case cmdServerSettings:
      if (isClient_ && !data.empty()) {
        int64_t v = SettingsVersion(ParseSettings(text));
        // An unreadable version leaves the earlier value in place.
        if (v >= 0) peerVersion_ = uint8_t(std::min<int64_t>(v, 255));
      }
      break;
    default:
      break;
  }
  return r;
}

}  // namespace krav::transport::anytls
