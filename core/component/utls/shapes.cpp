/*
 * Turns the embedded JSON into HelloShape values that callers look up by name. The first call to
 * Shapes parses the text, walks its "shapes" object through ReadShape and ReadExtension, and keeps
 * the result for the life of the process. The small readers at the top throw when a value has the
 * wrong JSON type, and a missing required key throws too. LoadShapes catches these exceptions in
 * one place and reports them through log::Fatalln.
 */
#include "component/utls/shapes.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "component/utls/tls_shapes_data.hpp"

#include <boost/json.hpp>

namespace krav::component::utls {

namespace {

namespace bj = boost::json;

// The text "GREASE" becomes the placeholder 0x0A0A, and a number such as 4865 becomes 0x1301. Any
// other string reaches to_number, which throws. The cast keeps the low 16 bits, so the data must
// stay within 0 to 65535.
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

// The name picks the body layout, while the wire type comes from the data, so a name and its keys
// must agree with the branch below.
ShapeExtension ReadExtension(const bj::object& o) {
  ShapeExtension x;
  const std::string_view name = o.at("name").as_string();
  // Any string here marks a GREASE slot. Returning early leaves Type at 0, because the slot number
  // is what tells such entries apart.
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
    // Replaces the Type read above: for this extension the "codepoint" key decides what goes on
    // the wire.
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
    // Names without a branch of their own land here too. A missing "data" key is accepted and
    // leaves the body empty.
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
  // Array order is kept, since the position of an extension is part of the shape.
  for (const auto& e : o.at("extensions").as_array()) s.Extensions.push_back(ReadExtension(e.as_object()));
  s.Shuffle = o.at("shuffle").as_object().at("enabled").as_bool();
  return s;
}

std::vector<HelloShape> LoadShapes() {
  auto doc = json::Parse(ShapesJson());
  if (!doc) log::Fatalln("tls shapes: {}", doc.error());
  std::vector<HelloShape> out;
  // The at, as_* and to_number calls below all signal bad data by throwing, so one handler covers
  // the whole walk.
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
  // The vector is allocated once, under the thread-safe initialisation of a function static, and
  // is never freed. Pointers from FindShape therefore stay valid even while other statics are
  // being destroyed at exit.
  static const std::vector<HelloShape>& shapes = *new std::vector<HelloShape>(LoadShapes());
  return shapes;
}

// Exact, case-sensitive match by linear scan. The result points into the shared table, so the
// caller must not delete it.
const HelloShape* FindShape(std::string_view name) {
  for (const auto& s : Shapes())
    if (s.Name == name) return &s;
  return nullptr;
}

std::string_view ShapesJson() {
  // The length is passed explicitly, so the array needs no terminating zero.
  return {reinterpret_cast<const char*>(kTlsShapesData), kTlsShapesSize};
}

}  // namespace krav::component::utls
