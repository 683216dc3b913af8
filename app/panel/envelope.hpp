// The panel's cipher and answer envelope: every encrypted text of the panel
// (action names, bodies, answer payloads, discovery records) is URL-safe
// base64 without "=" of a 16-byte random IV and AES-256-CBC (PKCS#7) under
// the one panel key. Qt-free, so the fuzz tree takes it as it is.
#pragma once

#include "common/result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

using PanelKey = std::array<std::uint8_t, 32>;

// The text trimmed; not 64 characters: none. A pair that is not two hex
// digits throws std::invalid_argument (a broken build setting, not input).
std::optional<PanelKey> parseHexKey32(std::string_view text);

// URL-safe base64 without "=".
std::string base64UrlEncode(std::string_view bytes);
// Either alphabet, padding optional; none on any other character.
std::optional<std::string> base64DecodeLoose(std::string_view text);

// 32 lowercase hex digits of 16 secure random bytes.
std::string randomHex16();

// IV + AES-256-CBC of the plain bytes, written URL-safe; none on failure.
std::optional<std::string> encryptText(std::string_view plain, const PanelKey& key);
// The plain bytes (invalid UTF-8 replaced by U+FFFD); none when the text
// does not decode, is shorter than IV plus one block, or does not unpad.
std::optional<std::string> decryptText(std::string_view text, const PanelKey& key);
// decryptText read as a JSON object; none for anything else.
std::optional<boost::json::object> decryptPayload(std::string_view text, const PanelKey& key);

// action + "|" + randomHex16(), encrypted.
std::optional<std::string> encryptEndpointName(std::string_view action, const PanelKey& key);

// The answer with "status": 0 added when it has none.
boost::json::object ensureStatusField(boost::json::object answer);

// The decoded answer: the decrypted "data" object with the envelope's
// status, or the plain answer with its status; {"status": 0, "msg":
// "error"} when an encrypted payload does not open. Fails ("E4303") only
// without a key.
krav::Result<boost::json::object> decodeEnvelope(const boost::json::object& answer,
                                                 const std::optional<PanelKey>& key);

// The program's scrambled built-in texts: standard base64, each byte
// xor-ed with the key byte at its position modulo the key's length, strict
// UTF-8; none when any step fails.
std::optional<std::string> descramble(std::string_view base64, const std::vector<std::uint8_t>& key);
// The 8-byte scrambling key: a 16-hex-digit constant, byte by byte xor-ed
// with the table; none when the constant is not 16 hex digits.
std::optional<std::vector<std::uint8_t>> makeScrambleKey(std::string_view hexConstant,
                                                         const std::array<std::uint8_t, 8>& table);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace tarvix::panel
