#include "component/utls/shapes.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"

#include <boost/json.hpp>

namespace krav::component::utls {

namespace {

extern const char kShapesJson[];

namespace bj = boost::json;

uint16_t CodePoint(const bj::value& v) {
  if (v.is_string() && v.as_string() == "GREASE") return kGreasePlaceholder;
  return static_cast<uint16_t>(v.to_number<int64_t>());
}

std::vector<uint16_t> CodePoints(const bj::value& v) {
  std::vector<uint16_t> out;
  for (const auto& e : v.as_array()) out.push_back(CodePoint(e));
  return out;
}

std::vector<uint8_t> ByteList(const bj::value& v) {
  std::vector<uint8_t> out;
  for (const auto& e : v.as_array()) out.push_back(static_cast<uint8_t>(e.to_number<int64_t>()));
  return out;
}

std::vector<std::string> Texts(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

ShapeExtension ReadExtension(const bj::object& o) {
  ShapeExtension x;
  const std::string_view name = o.at("name").as_string();
  if (o.at("type").is_string()) {  // "GREASE"
    x.Kind = ShapeExtKind::Grease;
    x.Slot = static_cast<int>(o.at("slot").to_number<int64_t>());
    return x;
  }
  x.Type = CodePoint(o.at("type"));
  if (name == "server_name") {
    x.Kind = ShapeExtKind::ServerName;
  } else if (name == "supported_groups") {
    x.Kind = ShapeExtKind::U16List;
    x.Values = CodePoints(o.at("groups"));
  } else if (name == "signature_algorithms") {
    x.Kind = ShapeExtKind::U16List;
    x.Values = CodePoints(o.at("schemes"));
  } else if (name == "delegated_credentials") {
    x.Kind = ShapeExtKind::U16List;
    x.Values = CodePoints(o.at("schemes"));
  } else if (name == "ec_point_formats") {
    x.Kind = ShapeExtKind::U8List;
    x.Bytes = ByteList(o.at("formats"));
  } else if (name == "psk_key_exchange_modes") {
    x.Kind = ShapeExtKind::U8List;
    x.Bytes = ByteList(o.at("modes"));
  } else if (name == "supported_versions") {
    x.Kind = ShapeExtKind::U8LenU16List;
    x.Values = CodePoints(o.at("versions"));
  } else if (name == "compress_certificate") {
    x.Kind = ShapeExtKind::U8LenU16List;
    x.Values = CodePoints(o.at("algorithms"));
  } else if (name == "alpn") {
    x.Kind = ShapeExtKind::ALPN;
    x.Protocols = Texts(o.at("protocols"));
  } else if (name == "status_request") {
    x.Kind = ShapeExtKind::StatusRequest;
  } else if (name == "key_share") {
    x.Kind = ShapeExtKind::KeyShare;
    for (const auto& s : o.at("shares").as_array()) {
      const auto& so = s.as_object();
      x.Shares.push_back({CodePoint(so.at("group")), static_cast<uint16_t>(so.at("len").to_number<int64_t>())});
    }
  } else if (name == "application_settings") {
    x.Kind = ShapeExtKind::ALPS;
    x.Type = CodePoint(o.at("codepoint"));
    x.Protocols = Texts(o.at("protocols"));
  } else if (name == "record_size_limit") {
    x.Kind = ShapeExtKind::RecordSizeLimit;
    x.Limit = CodePoint(o.at("limit"));
  } else if (name == "padding") {
    x.Kind = ShapeExtKind::Padding;
  } else if (name == "encrypted_client_hello") {
    x.Kind = ShapeExtKind::ECHGrease;
    x.KdfId = CodePoint(o.at("kdf_id"));
    x.Aeads = CodePoints(o.at("aead_id_choices"));
    x.EncLen = CodePoint(o.at("enc_len"));
    x.PayloadLens = CodePoints(o.at("payload_len_choices"));
  } else if (name == "pre_shared_key") {
    x.Kind = ShapeExtKind::PreSharedKey;
  } else {
    x.Kind = ShapeExtKind::Raw;
    if (const auto* d = o.if_contains("data")) x.Bytes = ByteList(*d);
  }
  return x;
}

HelloShape ReadShape(std::string_view name, const bj::object& o) {
  HelloShape s;
  s.Name = std::string(name);
  s.Client = std::string(o.at("client").as_string());
  s.Version = std::string(o.at("version_tag").as_string());
  s.RecordVersion = CodePoint(o.at("record_version"));
  s.LegacyVersion = CodePoint(o.at("legacy_version"));
  const auto& range = o.at("tls_version_range").as_object();
  s.MinVersion = CodePoint(range.at("min"));
  s.MaxVersion = CodePoint(range.at("max"));
  s.SessionIdLength = static_cast<size_t>(o.at("session_id_len").to_number<int64_t>());
  s.CipherSuites = CodePoints(o.at("cipher_suites"));
  for (const auto& e : o.at("extensions").as_array()) s.Extensions.push_back(ReadExtension(e.as_object()));
  s.Shuffle = o.at("shuffle").as_object().at("enabled").as_bool();
  return s;
}

std::vector<HelloShape> LoadShapes() {
  auto doc = json::Parse(kShapesJson);
  if (!doc) log::Fatalln("tls shapes: {}", doc.error());
  std::vector<HelloShape> out;
  try {
    for (const auto& [name, shape] : doc.value().as_object().at("shapes").as_object())
      out.push_back(ReadShape(name, shape.as_object()));
  } catch (const std::exception& e) {
    log::Fatalln("tls shapes: {}", e.what());
  }
  return out;
}

}  // namespace

const std::vector<HelloShape>& Shapes() {
  static const std::vector<HelloShape>& shapes = *new std::vector<HelloShape>(LoadShapes());
  return shapes;
}

const HelloShape* FindShape(std::string_view name) {
  for (const auto& s : Shapes())
    if (s.Name == name) return &s;
  return nullptr;
}

std::string_view ShapesJson() { return kShapesJson; }

namespace {

// The browsers' ClientHello shapes, as measured: code points are decimal,
// "GREASE" marks a value drawn per connection.
const char kShapesJson[] = R"json(
{
  "format": "tls-shapes/1",
  "numbers": "all code points are decimal integers; \"GREASE\" marks a GREASE placeholder",
  "shapes": {
    "chrome": {
      "client": "Chrome",
      "version_tag": "133",
      "aliases": ["Chrome auto/default tag resolves to 133"],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": false,
        "pre_shared_key": false,
        "ech_grease": true,
        "pq_groups": [4588],
        "alps_codepoint": 17613,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17613, 65037, "GREASE"],
      "shuffle": {"enabled": true, "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)"]},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 17, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 4588, 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 4588, "len": 1216}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17613, "name": "application_settings", "codepoint": 17613, "protocols": ["h2"]},
        {
          "type": 65037,
          "name": "encrypted_client_hello",
          "grease": true,
          "client_hello_type": 0,
          "kdf_id": 1,
          "aead_id_choices": [1, 3],
          "config_id": "random byte",
          "enc_len": 32,
          "payload_len_choices": [144, 176, 208, 240]
        },
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]}
      ],
      "notes": ["Identical to the Chrome 131 shape except the ALPS codepoint (131 uses 17513).", "No padding extension."]
    },
    "firefox": {
      "client": "Firefox",
      "version_tag": "120",
      "aliases": ["Firefox auto/default tag resolves to 120"],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": false,
        "shuffle": false,
        "padding": false,
        "pre_shared_key": false,
        "ech_grease": true,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": true
      },
      "cipher_suites": [4865, 4867, 4866, 49195, 49199, 52393, 52392, 49196, 49200, 49162, 49161, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": [0, 23, 65281, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 65037],
      "shuffle": {"enabled": false},
      "grease_positions": null,
      "extensions": [
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": [29, 23, 24, 25, 256, 257]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 34, "name": "delegated_credentials", "schemes": [1027, 1283, 1539, 515]},
        {"type": 51, "name": "key_share", "shares": [{"group": 29, "len": 32}, {"group": 23, "len": 65}]},
        {"type": 43, "name": "supported_versions", "versions": [772, 771]},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 1283, 1539, 2052, 2053, 2054, 1025, 1281, 1537, 515, 513]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 28, "name": "record_size_limit", "limit": 16385},
        {
          "type": 65037,
          "name": "encrypted_client_hello",
          "grease": true,
          "client_hello_type": 0,
          "kdf_id": 1,
          "aead_id_choices": [1, 3],
          "config_id": "random byte",
          "enc_len": 32,
          "payload_len_choices": [239]
        }
      ],
      "notes": ["No GREASE anywhere, no padding, no shuffle.", "ECH GREASE payload: 223 bytes before AEAD tag, 239 on the wire."]
    },
    "safari": {
      "client": "Safari",
      "version_tag": "16.0",
      "aliases": ["Safari auto/default tag resolves to 16.0"],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": false,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49196, 49195, 52393, 49200, 49199, 52392, 49162, 49161, 49172, 49171, 157, 156, 53, 47, 49160, 49170, 10],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, "GREASE", 21],
      "shuffle": {"enabled": false},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 14, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24, 25]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 515, 2053, 2053, 1281, 2054, 1537, 513]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771, 770, 769]},
        {"type": 27, "name": "compress_certificate", "algorithms": [1]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["signature_algorithms lists 2053 (0x0805) twice; this duplication is part of the shape.", "No session_ticket extension; compress_certificate uses zlib (1)."]
    },
    "ios": {
      "client": "iOS",
      "version_tag": "14",
      "aliases": ["iOS auto/default tag resolves to 14"],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": false,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49196, 49195, 52393, 49200, 49199, 52392, 49188, 49187, 49162, 49161, 49192, 49191, 49172, 49171, 157, 156, 61, 60, 53, 47, 49160, 49170, 10],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 16, 5, 13, 18, 51, 45, 43, "GREASE", 21],
      "shuffle": {"enabled": false},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 13, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24, 25]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 515, 2053, 2053, 1281, 2054, 1537, 513]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771, 770, 769]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["signature_algorithms lists 2053 (0x0805) twice; this duplication is part of the shape.", "No session_ticket and no compress_certificate extension."]
    },
    "android": {
      "client": "Android",
      "version_tag": "11 (OkHttp)",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 771},
      "session_id_len": 32,
      "summary": {
        "grease": false,
        "shuffle": false,
        "padding": false,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": false
      },
      "cipher_suites": [49195, 49196, 52393, 49199, 49200, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": [0, 23, 65281, 10, 11, 5, 13],
      "shuffle": {"enabled": false},
      "grease_positions": null,
      "extensions": [
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0], "note": "sent even though renegotiation is disabled for this client"},
        {"type": 10, "name": "supported_groups", "groups": [29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537, 513]}
      ],
      "notes": ["TLS 1.2-only hello: no supported_versions, no key_share, no TLS 1.3 cipher suites.", "No ALPN, no session_ticket, no GREASE, no padding.", "A TLS 1.3-only engine cannot complete a handshake with this shape as-is."]
    },
    "edge": {
      "client": "Edge",
      "version_tag": "85",
      "aliases": ["Edge auto/default tag resolves to 85 (the 106 shape is marked incompatible)"],
      "same_content_as": "Chrome 83",
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": false,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, "GREASE", 21],
      "shuffle": {"enabled": false},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 15, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771, 770, 769]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["No ALPS, no shuffle."]
    },
    "360": {
      "client": "360Browser",
      "version_tag": "7.5",
      "aliases": ["360Browser auto/default tag resolves to 7.5 (the 11.0 shape is marked incompatible)"],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 771},
      "session_id_len": 32,
      "summary": {
        "grease": false,
        "shuffle": false,
        "padding": false,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": null,
        "tls13": false
      },
      "cipher_suites": [49162, 49172, 57, 107, 53, 61, 49159, 49161, 49187, 49169, 49171, 49191, 51, 103, 50, 5, 4, 47, 60, 10],
      "compression_methods": [0],
      "extension_order": [0, 65281, 10, 11, 35, 13172, 16, 30031, 5, 13],
      "shuffle": {"enabled": false},
      "grease_positions": null,
      "extensions": [
        {"type": 0, "name": "server_name"},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": [23, 24, 25]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 13172, "name": "next_protocol_negotiation", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["spdy/2", "spdy/3", "spdy/3.1", "http/1.1"]},
        {"type": 30031, "name": "channel_id_old", "data": []},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1025, 1281, 513, 1027, 1283, 515, 1026, 514]}
      ],
      "notes": ["TLS 1.2-only hello (no supported_versions, no key_share); offers RC4, DHE and DSA items.", "No extended_master_secret, no GREASE, no padding, no X25519.", "A TLS 1.3-only engine cannot complete a handshake with this shape as-is."]
    },
    "qq": {
      "client": "QQBrowser",
      "version_tag": "11.1",
      "aliases": ["QQBrowser auto/default tag resolves to 11.1"],
      "same_content_as": "Chrome 96",
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 769, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": false,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 21],
      "shuffle": {"enabled": false},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771, 770, 769]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["No shuffle."]
    },
    "chrome120": {
      "client": "Chrome",
      "version_tag": "120",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": false,
        "pre_shared_key": false,
        "ech_grease": true,
        "pq_groups": [],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, 65037, "GREASE"],
      "shuffle": {"enabled": true, "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)"]},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 17, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {
          "type": 65037,
          "name": "encrypted_client_hello",
          "grease": true,
          "client_hello_type": 0,
          "kdf_id": 1,
          "aead_id_choices": [1, 3],
          "config_id": "random byte",
          "enc_len": 32,
          "payload_len_choices": [144, 176, 208, 240]
        },
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]}
      ],
      "notes": ["No padding extension; no post-quantum group."]
    },
    "chrome_psk": {
      "client": "Chrome",
      "version_tag": "100_PSK",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": false,
        "padding": false,
        "pre_shared_key": true,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 41],
      "shuffle": {"enabled": false},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 41, "name": "pre_shared_key", "position": "last", "only_when_resuming": true}
      ],
      "notes": ["Same as the Chrome 100/102 shape with padding replaced by pre_shared_key; not shuffled."]
    },
    "chrome_psk_shuffle": {
      "client": "Chrome",
      "version_tag": "106",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 21],
      "shuffle": {"enabled": true, "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)", "padding (21)"]},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["This version tag carries NO pre_shared_key; it is the Chrome 100/102 content with extension shuffle.", "The library also has a shuffled PSK tag '112_PSK': identical to this shape but with padding removed and pre_shared_key (41) appended last (fixed) - see 'alternative'."],
      "alternative": {
        "client": "Chrome",
        "version_tag": "112_PSK",
        "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 41],
        "differs_by": "padding (21) removed; pre_shared_key (41) added last; shuffle fixed set = both GREASE + pre_shared_key"
      }
    },
    "chrome_padding_psk_shuffle": {
      "client": "Chrome",
      "version_tag": "114_PSK",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": true,
        "pre_shared_key": true,
        "ech_grease": false,
        "pq_groups": [],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 21, 41],
      "shuffle": {
        "enabled": true,
        "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)", "padding (21)", "pre_shared_key (41, stays last)"]
      },
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {"type": 51, "name": "key_share", "shares": [{"group": "GREASE", "len": 1}, {"group": 29, "len": 32}]},
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"},
        {"type": 41, "name": "pre_shared_key", "position": "last", "only_when_resuming": true}
      ],
      "notes": ["Padding length is computed with the pre_shared_key extension's length included."]
    },
    "chrome_pq": {
      "client": "Chrome",
      "version_tag": "115_PQ",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": true,
        "pre_shared_key": false,
        "ech_grease": false,
        "pq_groups": [25497],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 21],
      "shuffle": {"enabled": true, "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)", "padding (21)"]},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 25497, 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {
          "type": 51,
          "name": "key_share",
          "shares": [{"group": "GREASE", "len": 1}, {"group": 25497, "len": 1216}, {"group": 29, "len": 32}]
        },
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 21, "name": "padding", "rule": "pad_to_512"}
      ],
      "notes": ["Hybrid share 25497 = X25519 public key (32) followed by the 768-level KEM public key (1184)."]
    },
    "chrome_pq_psk": {
      "client": "Chrome",
      "version_tag": "115_PQ_PSK",
      "aliases": [],
      "record_version": 769,
      "legacy_version": 771,
      "tls_version_range": {"min": 771, "max": 772},
      "session_id_len": 32,
      "summary": {
        "grease": true,
        "shuffle": true,
        "padding": false,
        "pre_shared_key": true,
        "ech_grease": false,
        "pq_groups": [25497],
        "alps_codepoint": 17513,
        "tls13": true
      },
      "cipher_suites": ["GREASE", 4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392, 49171, 49172, 156, 157, 47, 53],
      "compression_methods": [0],
      "extension_order": ["GREASE", 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, "GREASE", 41],
      "shuffle": {"enabled": true, "fixed": ["grease slot 1 (stays first)", "grease slot 2 (stays in its place)", "pre_shared_key (41, stays last)"]},
      "grease_positions": {
        "cipher_suites": "index 0",
        "supported_groups": "index 0",
        "key_share": "index 0, 1-byte share 0x00, same value as supported_groups GREASE",
        "supported_versions": "index 0",
        "extensions": ["slot 1 at index 0, empty", "slot 2 at index 16, 1 byte 0x00"]
      },
      "extensions": [
        {"type": "GREASE", "name": "grease", "slot": 1, "data": []},
        {"type": 0, "name": "server_name"},
        {"type": 23, "name": "extended_master_secret", "data": []},
        {"type": 65281, "name": "renegotiation_info", "data": [0]},
        {"type": 10, "name": "supported_groups", "groups": ["GREASE", 25497, 29, 23, 24]},
        {"type": 11, "name": "ec_point_formats", "formats": [0]},
        {"type": 35, "name": "session_ticket", "data": []},
        {"type": 16, "name": "alpn", "protocols": ["h2", "http/1.1"]},
        {"type": 5, "name": "status_request", "status_type": 1, "responder_id_list_len": 0, "request_extensions_len": 0},
        {"type": 13, "name": "signature_algorithms", "schemes": [1027, 2052, 1025, 1283, 2053, 1281, 2054, 1537]},
        {"type": 18, "name": "signed_certificate_timestamp", "data": []},
        {
          "type": 51,
          "name": "key_share",
          "shares": [{"group": "GREASE", "len": 1}, {"group": 25497, "len": 1216}, {"group": 29, "len": 32}]
        },
        {"type": 45, "name": "psk_key_exchange_modes", "modes": [1]},
        {"type": 43, "name": "supported_versions", "versions": ["GREASE", 772, 771]},
        {"type": 27, "name": "compress_certificate", "algorithms": [2]},
        {"type": 17513, "name": "application_settings", "codepoint": 17513, "protocols": ["h2"]},
        {"type": "GREASE", "name": "grease", "slot": 2, "data": [0]},
        {"type": 41, "name": "pre_shared_key", "position": "last", "only_when_resuming": true}
      ],
      "notes": ["No padding extension (unlike 115_PQ)."]
    }
  },
  "ids": {
    "server_name": 0,
    "status_request": 5,
    "supported_groups": 10,
    "ec_point_formats": 11,
    "signature_algorithms": 13,
    "alpn": 16,
    "signed_certificate_timestamp": 18,
    "padding": 21,
    "extended_master_secret": 23,
    "compress_certificate": 27,
    "record_size_limit": 28,
    "delegated_credentials": 34,
    "session_ticket": 35,
    "pre_shared_key": 41,
    "supported_versions": 43,
    "psk_key_exchange_modes": 45,
    "key_share": 51,
    "next_protocol_negotiation": 13172,
    "application_settings": 17513,
    "application_settings_new": 17613,
    "channel_id_old": 30031,
    "encrypted_client_hello": 65037,
    "renegotiation_info": 65281
  },
  "names": {
    "cipher_suites": {
      "4865": "TLS_AES_128_GCM_SHA256",
      "4866": "TLS_AES_256_GCM_SHA384",
      "4867": "TLS_CHACHA20_POLY1305_SHA256",
      "49195": "ECDHE_ECDSA_AES_128_GCM_SHA256",
      "49199": "ECDHE_RSA_AES_128_GCM_SHA256",
      "49196": "ECDHE_ECDSA_AES_256_GCM_SHA384",
      "49200": "ECDHE_RSA_AES_256_GCM_SHA384",
      "52393": "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256",
      "52392": "ECDHE_RSA_CHACHA20_POLY1305_SHA256",
      "49161": "ECDHE_ECDSA_AES_128_CBC_SHA",
      "49162": "ECDHE_ECDSA_AES_256_CBC_SHA",
      "49171": "ECDHE_RSA_AES_128_CBC_SHA",
      "49172": "ECDHE_RSA_AES_256_CBC_SHA",
      "49187": "ECDHE_ECDSA_AES_128_CBC_SHA256",
      "49188": "ECDHE_ECDSA_AES_256_CBC_SHA384",
      "49191": "ECDHE_RSA_AES_128_CBC_SHA256",
      "49192": "ECDHE_RSA_AES_256_CBC_SHA384",
      "49160": "ECDHE_ECDSA_3DES_EDE_CBC_SHA",
      "49170": "ECDHE_RSA_3DES_EDE_CBC_SHA",
      "49159": "ECDHE_ECDSA_RC4_128_SHA",
      "49169": "ECDHE_RSA_RC4_128_SHA",
      "156": "RSA_AES_128_GCM_SHA256",
      "157": "RSA_AES_256_GCM_SHA384",
      "47": "RSA_AES_128_CBC_SHA",
      "53": "RSA_AES_256_CBC_SHA",
      "60": "RSA_AES_128_CBC_SHA256",
      "61": "RSA_AES_256_CBC_SHA256",
      "10": "RSA_3DES_EDE_CBC_SHA",
      "5": "RSA_RC4_128_SHA",
      "4": "RSA_RC4_128_MD5",
      "51": "DHE_RSA_AES_128_CBC_SHA",
      "57": "DHE_RSA_AES_256_CBC_SHA",
      "103": "DHE_RSA_AES_128_CBC_SHA256",
      "107": "DHE_RSA_AES_256_CBC_SHA256",
      "50": "DHE_DSS_AES_128_CBC_SHA"
    },
    "groups": {
      "23": "secp256r1",
      "24": "secp384r1",
      "25": "secp521r1",
      "29": "x25519",
      "256": "ffdhe2048",
      "257": "ffdhe3072",
      "4588": "X25519MLKEM768",
      "25497": "X25519Kyber768Draft00"
    },
    "signature_schemes": {
      "1025": "rsa_pkcs1_sha256",
      "1281": "rsa_pkcs1_sha384",
      "1537": "rsa_pkcs1_sha512",
      "2052": "rsa_pss_rsae_sha256",
      "2053": "rsa_pss_rsae_sha384",
      "2054": "rsa_pss_rsae_sha512",
      "1027": "ecdsa_secp256r1_sha256",
      "1283": "ecdsa_secp384r1_sha384",
      "1539": "ecdsa_secp521r1_sha512",
      "513": "rsa_pkcs1_sha1",
      "515": "ecdsa_sha1",
      "514": "dsa_sha1",
      "1026": "dsa_sha256"
    },
    "versions": {"769": "TLS 1.0", "770": "TLS 1.1", "771": "TLS 1.2", "772": "TLS 1.3"},
    "compress_certificate_algorithms": {"1": "zlib", "2": "brotli", "3": "zstd"},
    "psk_key_exchange_modes": {"0": "psk_ke", "1": "psk_dhe_ke"},
    "ec_point_formats": {"0": "uncompressed"},
    "hpke": {"kem 32": "DHKEM(X25519, HKDF-SHA256)", "kdf 1": "HKDF-SHA256", "aead 1": "AES-128-GCM", "aead 3": "ChaCha20Poly1305"}
  },
  "common": {
    "record_version": "0x0301 (769) on the record carrying the first ClientHello, for every shape",
    "legacy_version": "0x0303 (771) in the ClientHello body, for every shape",
    "session_id": "32 random bytes for every shape (TCP)",
    "random": "32 random bytes",
    "grease": {
      "value_form": "0x?A?A: both bytes equal, low nibble 0xA (0x0A0A, 0x1A1A, ... 0xFAFA)",
      "independent_values": ["cipher_suites", "supported_groups (also used for the key_share GREASE entry)", "extension slot 1", "extension slot 2", "supported_versions"],
      "fresh_per_connection": true,
      "slot_rule": "extension slot 2 must differ from slot 1; if equal, XOR slot 2 with 0x1010",
      "extension_bodies": {"slot 1": "empty", "slot 2": "one byte 0x00"},
      "key_share_grease": "one-byte share 0x00"
    },
    "padding_pad_to_512": {
      "measure": "L = length of the whole ClientHello handshake message (4-byte handshake header included), all extensions except padding included (pre_shared_key too)",
      "rule": "if 255 < L < 512: p = 512 - L; if p >= 5 then data_len = p - 4 (message becomes exactly 512) else data_len = 1; otherwise the padding extension is omitted entirely",
      "content": "data_len zero bytes"
    },
    "shuffle": {
      "scope": "random permutation of all extensions except the fixed ones, chosen anew for each connection",
      "fixed": ["grease slot 1", "grease slot 2", "padding", "pre_shared_key"],
      "note": "encrypted_client_hello GREASE and application_settings ARE shuffled"
    },
    "key_share_lengths": {"GREASE": 1, "29": 32, "23": 65, "4588": 1216, "25497": 1216},
    "hybrid_share_layout": {
      "4588": "ML-KEM-768 encapsulation key (1184) then X25519 public key (32)",
      "25497": "X25519 public key (32) then Kyber768 public key (1184)"
    },
    "server_name": "host_name (type 0) only; trailing dot dropped; extension omitted for IP literals or an empty name",
    "encrypted_client_hello_grease": "outer type 0; kdf 1; aead picked at random from aead_id_choices; random config_id; enc = 32-byte X25519 value; payload = random bytes of a length picked from payload_len_choices (these include the 16-byte AEAD tag)",
    "pre_shared_key": "emitted only when a resumable TLS 1.3 ticket exists (otherwise left out); identities and binders as in TLS 1.3; binder length = hash length of the ticket's cipher suite (32 for SHA-256 suites); always the last extension",
    "session_ticket": "empty unless resuming a TLS 1.2 session with a stored ticket"
  },
  "randomized_default_weights": {
    "append_alpn": 0.7,
    "max_version_tls13": 0.4,
    "remove_random_ciphers": 0.4,
    "sig_append_ecdsa_sha1": 0.63,
    "sig_append_ecdsa_p521_sha512": 0.59,
    "sig_append_pss_sha256": 0.51,
    "sig_append_pss_sha384_and_sha512": 0.9,
    "group_append_x25519": 0.71,
    "group_append_p521": 0.46,
    "append_padding": 0.62,
    "append_status_request": 0.74,
    "append_sct": 0.46,
    "append_renegotiation_info": 0.75,
    "append_extended_master_secret": 0.77,
    "first_key_share_p256": 0.0,
    "key_share_append_extra_groups": 0.5,
    "append_alps": 0.33,
    "meaning": "probability that each optional item is added; group_append_x25519 also gates X25519MLKEM768 when TLS 1.3 is chosen; key_share_append_extra_groups is drawn once for an extra P-256 share and once for a leading X25519MLKEM768 share"
  }
}
)json";

}  // namespace

}  // namespace krav::component::utls
