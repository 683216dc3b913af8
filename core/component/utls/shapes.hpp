// The ClientHello shapes of the imitated browsers: which cipher suites,
// extensions (in order, with their parameters), GREASE slots, padding and
// shuffle rule each one has. The table is read from the shape data kept in
// shapes.cpp, once, on first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::utls {

// Stands for a GREASE value drawn for each connection, in the lists below.
inline constexpr uint16_t kGreasePlaceholder = 0x0A0A;

enum class ShapeExtKind : uint8_t {
  Grease,               // Slot 1 (empty body) or 2 (one zero byte)
  ServerName,           // the host name of the connection
  Raw,                  // Bytes as they are
  U16List,              // 2-byte length, then Values (groups, schemes)
  U8List,               // 1-byte length, then Bytes (point formats, PSK modes)
  U8LenU16List,         // 1-byte length, then Values (supported versions, cert compression)
  ALPN,                 // Protocols; the connection's own list where UseNextProtos
  StatusRequest,        // OCSP, no responders, no extensions
  KeyShare,             // Shares
  ALPS,                 // Protocols, under Type (17513 or 17613)
  RecordSizeLimit,      // Limit
  Padding,              // pad-to-512
  ECHGrease,            // Aeads, EncLen, PayloadLens
  PreSharedKey,         // only when resuming: left out of a fresh hello
};

struct ShapeKeyShare {
  uint16_t Group = 0;   // kGreasePlaceholder for the GREASE share
  uint16_t Length = 0;  // of the key_exchange bytes
};

struct ShapeExtension {
  ShapeExtKind Kind = ShapeExtKind::Raw;
  uint16_t Type = 0;     // wire type; unused for GREASE
  int Slot = 0;          // GREASE slot
  std::vector<uint16_t> Values;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> Protocols;
  bool UseNextProtos = false;
  std::vector<ShapeKeyShare> Shares;
  uint16_t Limit = 0;
  uint16_t KdfId = 1;
  std::vector<uint16_t> Aeads;
  uint16_t EncLen = 32;
  std::vector<uint16_t> PayloadLens;
};

struct HelloShape {
  std::string Name;      // shape name ("chrome", "firefox", ...)
  std::string Client;    // as in the data, e.g. "Chrome"
  std::string Version;
  uint16_t RecordVersion = 0x0301;
  uint16_t LegacyVersion = 0x0303;
  uint16_t MinVersion = 0x0303;
  uint16_t MaxVersion = 0x0304;
  size_t SessionIdLength = 32;
  std::vector<uint16_t> CipherSuites;  // kGreasePlaceholder where GREASE goes
  std::vector<ShapeExtension> Extensions;
  bool Shuffle = false;  // all but GREASE, padding and pre_shared_key permuted per connection
};

// The shape of that name, or nullptr.
const HelloShape* FindShape(std::string_view name);
// Every shape, in the order of the data.
const std::vector<HelloShape>& Shapes();
// The shape data as kept in the tree (JSON, code points as decimal integers).
std::string_view ShapesJson();

}  // namespace krav::component::utls
