// The byte-level checks of the obfs plug-ins, apart from their
// connections: the HTTP answer head's end, tls1.2_ticket_auth's tag, the
// server-answer check and the application-data record reader.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::ssr::obfs {

// The offset just past the first CR LF CR LF at or after from (which may
// reach back into bytes looked at before); npos when there is none.
size_t AnswerHeadEnd(std::span<const uint8_t> b, size_t from);

// The first 10 bytes of HMAC-SHA1 under the plug-in key followed by the
// client id (the tag key).
std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> key, std::span<const uint8_t> clientID,
                                  std::span<const uint8_t> m);
std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> tagKey, std::span<const uint8_t> m);

// The server's handshake answer: at least 76 bytes, bytes 33 to 42 the tag
// of bytes 11 to 32, the last 10 the tag of all before them.
Status CheckTicketAnswer(std::span<const uint8_t> tagKey, std::span<const uint8_t> chunk);

// Takes every whole application-data record out of under and appends its
// payload to decoded; a record that does not start 17 03 03 empties under
// and fails.
Status ReadTicketRecords(std::vector<uint8_t>& under, std::vector<uint8_t>& decoded);

}  // namespace krav::transport::ssr::obfs
