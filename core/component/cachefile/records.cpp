// MessagePack forms of the cache file's records: a map keyed by the field
// names in field order, byte fields as binary, instants as the timestamp
// extension (type -1) in its shortest form.
#include "component/cachefile/cachefile.hpp"

#include <msgpack.hpp>

#include <cstring>
#include <exception>

namespace krav::component::cachefile {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

constexpr int8_t kTimestampExt = -1;

// Writes a MessagePack text: the length header, then the bytes. EncodeEtagWithHash also uses it
// for the ETag value, which is why the decoder insists on a text there.
void PackKey(Packer& pk, std::string_view key) {
  pk.pack_str(static_cast<uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
}

void PackBin(Packer& pk, const void* data, size_t len) {
  pk.pack_bin(static_cast<uint32_t>(len));
  pk.pack_bin_body(static_cast<const char*>(data), static_cast<uint32_t>(len));
}

// Stores the low bytes of v with the most significant first, filling out from its end: 0x0102 in 4
// bytes becomes 00 00 01 02. Bits above the given width are dropped, so callers pick a width that
// holds the value.
void PutBE(char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Reverses PutBE. The cast to uint8_t matters where char is signed: a byte such as 0xff would
// otherwise extend to all ones and overwrite the bytes already gathered.
uint64_t GetBE(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

// Picks the smallest of three layouts: 4 bytes for whole seconds below 2^32, 8 bytes for seconds
// below 2^34 with nanoseconds, and 12 bytes for the rest, including instants before the epoch.
void PackTime(Packer& pk, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, but the format wants nanoseconds from 0 to 999999999. One
  // nanosecond before the epoch gives sec 0 and nsec -1 here, and becomes sec -1 and nsec
  // 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  char body[12];
  // The unsigned cast gives negative seconds their high bits, so they fail this test and take the
  // 12-byte form, the only one with signed seconds.
  if ((static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && (static_cast<uint64_t>(sec) >> 32) == 0) {
      PutBE(body, static_cast<uint64_t>(sec), 4);
      pk.pack_ext(4, kTimestampExt);
      pk.pack_ext_body(body, 4);
      return;
    }
    // Nanoseconds stay below 2^30, so they fit in the upper 30 bits above the 34 bits of seconds.
    PutBE(body, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
    pk.pack_ext(8, kTimestampExt);
    pk.pack_ext_body(body, 8);
    return;
  }
  PutBE(body, static_cast<uint64_t>(nsec), 4);
  PutBE(body + 4, static_cast<uint64_t>(sec), 8);
  pk.pack_ext(12, kTimestampExt);
  pk.pack_ext_body(body, 12);
}

// Accepts the three layouts PackTime writes. Nil gives the epoch, which is also the Time of a
// default record.
Result<std::chrono::system_clock::time_point> UnpackTime(const msgpack::object& o) {
  if (o.type == msgpack::type::NIL) return std::chrono::system_clock::time_point{};
  if (o.type != msgpack::type::EXT || o.via.ext.type() != kTimestampExt)
    return errorf("msgpack: Time is not a timestamp");
  const char* p = o.via.ext.data();
  int64_t sec = 0;
  int64_t nsec = 0;
  switch (o.via.ext.size) {
    case 4:
      sec = static_cast<int64_t>(GetBE(p, 4));
      break;
    case 8: {
      uint64_t v = GetBE(p, 8);
      nsec = static_cast<int64_t>(v >> 34);
      sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(GetBE(p, 4));
      sec = static_cast<int64_t>(GetBE(p + 4, 8));
      break;
    default:
      return errorf("msgpack: invalid timestamp length {}", o.via.ext.size);
  }
  // Nanoseconds since the epoch in 64 bits reach about 292 years each way.
  constexpr int64_t kMaxSec = 9'000'000'000;
  // Checked before the sum below: 9e9 seconds are 9e18 nanoseconds, under the signed 64-bit limit
  // of about 9.22e18. The 30-bit and 32-bit nanosecond fields can both hold more than 999999999,
  // so that needs a test too; they cannot be negative.
  if (nsec >= 1000000000 || sec > kMaxSec || sec < -kMaxSec)
    return errorf("msgpack: timestamp out of range");
  auto d = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  // Where the system clock ticks more coarsely than a nanosecond, this cast drops the remainder.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// The cache's records are small flat maps; a value claiming more is damaged,
// and the limits keep the decoder from allocating on its word.
const msgpack::unpack_limit& Limits() {
  // Going over a limit makes unpack throw, which ForEachField turns into an error. Texts and
  // binaries may reach 2 * 1048576 = 2097152 bytes.
  static const msgpack::unpack_limit limits(/*array=*/16, /*map=*/16, /*str=*/2 * kStorageDataMax,
                                            /*bin=*/2 * kStorageDataMax, /*ext=*/16, /*depth=*/4);
  return limits;
}

// Calls field(key, value) for every entry of the map that bytes holds.
template <class F>
Status ForEachField(std::string_view bytes, F&& field) {
  // The decoder reports malformed, truncated or oversized input by throwing. The catch below turns
  // this into a Status, so callers see damaged records as ordinary errors.
  try {
    size_t off = 0;
    msgpack::object_handle h =
        msgpack::unpack(bytes.data(), bytes.size(), off, nullptr, nullptr, Limits());
    // unpack stops after the first object and leaves off just behind it, so any other offset than
    // the full size means more than one record's bytes.
    if (off != bytes.size()) return errorf("msgpack: trailing bytes after the record");
    const msgpack::object& o = h.get();
    if (o.type != msgpack::type::MAP) return errorf("msgpack: record is not a map");
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) return errorf("msgpack: record key is not a text");
      // The key and value point into memory that h keeps alive, so field must copy what it wants
      // to keep. Its first error ends the walk.
      Status s = field(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size), kv.val);
      if (!s.ok()) return s;
    }
    return {};
  } catch (const std::exception& e) {
    return errorf("msgpack: {}", e.what());
  }
}

// Binary or text into bytes; nil gives nothing.
Result<std::string> UnpackBytes(const msgpack::object& o, std::string_view name) {
  switch (o.type) {
    case msgpack::type::NIL:
      return std::string();
    case msgpack::type::BIN:
      return std::string(o.via.bin.ptr, o.via.bin.size);
    case msgpack::type::STR:
      return std::string(o.via.str.ptr, o.via.str.size);
    default:
      return errorf("msgpack: {} is not binary", name);
  }
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& v) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  // The count must equal the number of key and value pairs packed below; a new field needs it
  // raised, or readers lose their place.
  pk.pack_map(3);
  PackKey(pk, "Hash");
  auto hash = v.Hash.Bytes();
  PackBin(pk, hash.data(), hash.size());
  PackKey(pk, "ETag");
  PackKey(pk, v.ETag);
  PackKey(pk, "Time");
  PackTime(pk, v.Time);
  return std::string(buf.data(), buf.size());
}

// Fields may come in any order. A missing key leaves the default value and an unknown key is
// skipped, so records with fewer or more fields still decode.
Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes) {
  EtagWithHash out;
  Status s = ForEachField(bytes, [&out](std::string_view key, const msgpack::object& val) -> Status {
    if (key == "Hash") {
      auto b = UnpackBytes(val, "Hash");
      if (!b.ok()) return b.error();
      // A nil or empty hash keeps the default Hash and is not passed to UnmarshalBinary. Any other
      // length is for UnmarshalBinary to judge, and its error fails the whole record.
      if (b->empty()) return {};
      return out.Hash.UnmarshalBinary(
          std::span(reinterpret_cast<const uint8_t*>(b->data()), b->size()));
    }
    if (key == "ETag") {
      if (val.type == msgpack::type::NIL) return {};
      if (val.type != msgpack::type::STR) return errorf("msgpack: ETag is not a text");
      out.ETag.assign(val.via.str.ptr, val.via.str.size);
      return {};
    }
    if (key == "Time") {
      auto t = UnpackTime(val);
      if (!t.ok()) return t.error();
      out.Time = *t;
    }
    return {};
  });
  if (!s.ok()) return s.error();
  return out;
}

std::string EncodeStorageData(const StorageData& v) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(2);
  PackKey(pk, "Data");
  // Packed as binary, unlike the ETag, so the data may hold arbitrary bytes.
  PackBin(pk, v.Data.data(), v.Data.size());
  PackKey(pk, "Time");
  PackTime(pk, v.Time);
  return std::string(buf.data(), buf.size());
}

// Follows the same rules for missing and unknown keys as DecodeEtagWithHash; nil Data gives an
// empty string.
Result<StorageData> DecodeStorageData(std::string_view bytes) {
  StorageData out;
  Status s = ForEachField(bytes, [&out](std::string_view key, const msgpack::object& val) -> Status {
    if (key == "Data") {
      auto b = UnpackBytes(val, "Data");
      if (!b.ok()) return b.error();
      out.Data = std::move(*b);
    } else if (key == "Time") {
      auto t = UnpackTime(val);
      if (!t.ok()) return t.error();
      out.Time = *t;
    }
    return {};
  });
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace krav::component::cachefile
