// A small writer of MMDB files, for tests and fixture makers: an IPv6 tree
// (IPv4 networks sit under ::/96, where readers look them up) with 32-bit
// records and data records of maps, texts, lists and unsigned numbers.
#pragma once

#include "common/netip.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace krav::component::geodata::testing {

// Selects the 16-bit integer type of the format; a plain uint32_t is written as the 32-bit type,
// and MMDBU64 as the 64-bit one.
struct MMDBU16 {
  uint16_t v;
};
struct MMDBU64 {
  uint64_t v;
};

// A value tree that Encode walks recursively. Maps are ordered by key, so equal values encode to
// equal bytes.
struct MMDBValue {
  using Map = std::map<std::string, MMDBValue>;
  using List = std::vector<MMDBValue>;
  std::variant<std::string, uint32_t, Map, List, MMDBU16, MMDBU64> v;

  MMDBValue(std::string s) : v(std::move(s)) {}
  MMDBValue(MMDBU16 n) : v(n) {}
  MMDBValue(MMDBU64 n) : v(n) {}
  // Lets a literal convert in one step; going through std::string would take two user-defined
  // conversions, which C++ does not chain implicitly.
  MMDBValue(const char* s) : v(std::string(s)) {}
  MMDBValue(uint32_t n) : v(n) {}
  MMDBValue(Map m) : v(std::move(m)) {}
  MMDBValue(List l) : v(std::move(l)) {}
};

// Insert grows a binary tree in memory and appends the encoded values to one buffer; WriteFile
// then numbers the nodes and writes everything out. WriteFile leaves the networks unchanged, but
// it stores node ids, and nothing here locks.
class MMDBWriter {
 public:
  explicit MMDBWriter(std::string databaseType) : type_(std::move(databaseType)) {}

  // Later networks inside earlier ones override them there.
  void Insert(const IpPrefix& net, const MMDBValue& value) {
    std::vector<bool> bits;
    const IpAddr a = net.Addr();
    int len = net.Bits();
    std::array<uint8_t, 16> b{};
    if (a.Is4()) {
      auto v4 = a.As4();
      std::copy(v4.begin(), v4.end(), b.begin() + 12);
      len += 96;
    } else {
      b = a.As16();
    }
    // Takes the bits from the most significant down: bit 97 is in byte 12, shifted right by 6.
    for (int i = 0; i < len; ++i) bits.push_back((b[i / 8] >> (7 - i % 8)) & 1);
    const uint64_t data = AddData(value);
    Node* n = &root_;
    for (size_t i = 0; i < bits.size(); ++i) {
      Rec& r = n->rec[bits[i]];
      if (i + 1 == bits.size()) {
        // Replacing the record also frees any subtree below it, so a wide network inserted later
        // wipes out the narrower ones it covers.
        r = Rec{nullptr, data};
        break;
      }
      if (!r.child) {
        // Split a data record: both halves keep it.
        r.child = std::make_unique<Node>();
        // An empty record passes on 0, which leaves both halves empty.
        r.child->rec[0].data = r.data;
        r.child->rec[1].data = r.data;
        r.data = 0;
      }
      n = r.child.get();
    }
  }

  bool WriteFile(const std::string& file) const {
    std::vector<const Node*> order;
    Number(&root_, order);
    const uint32_t count = static_cast<uint32_t>(order.size());
    std::string out;
    // Records are written with the highest byte first, as the format requires.
    auto put32 = [&out](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
    };
    for (const Node* n : order) {
      for (const Rec& r : n->rec) {
        // A record below the node count names a node, one equal to it means no data, and a higher
        // one points to data. With 130 nodes, the first value (data = 1) is written as 130 + 16 +
        // 0 = 146; readers subtract the count and the 16 separator bytes to get offset 0.
        if (r.child) put32(r.child->id);
        else if (r.data) put32(count + 16 + static_cast<uint32_t>(r.data - 1));
        else put32(count);
      }
    }
    out.append(16, '\0');
    out += data_;
    out += std::string("\xAB\xCD\xEFMaxMind.com", 14);
    // node_count, record_size and ip_version must agree with the tree written above, or readers
    // would walk it wrongly. The constant build_epoch keeps the output identical for identical
    // input.
    MMDBValue::Map meta{
        {"binary_format_major_version", MMDBU16{2}},
        {"binary_format_minor_version", MMDBU16{0}},
        {"build_epoch", MMDBU64{1700000000}},
        {"database_type", MMDBValue(type_)},
        {"description", MMDBValue(MMDBValue::Map{})},
        {"ip_version", MMDBU16{6}},
        {"languages", MMDBValue(MMDBValue::List{})},
        {"node_count", MMDBValue(count)},
        {"record_size", MMDBU16{32}},
    };
    Encode(MMDBValue(meta), out);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
  }

 private:
  struct Node;
  // A record holds a child or data, not both; Insert clears one when it sets the other.
  struct Rec {
    std::unique_ptr<Node> child;
    uint64_t data = 0;  // offset + 1 into data_; 0 = empty
  };
  struct Node {
    Rec rec[2];
    // Mutable because WriteFile is const and still has to number the nodes.
    mutable uint32_t id = 0;
  };

  // Numbers the nodes in preorder, which gives the root 0, where readers start. An id equals the
  // node's position in order, and so its place in the file.
  static void Number(const Node* n, std::vector<const Node*>& order) {
    n->id = static_cast<uint32_t>(order.size());
    order.push_back(n);
    for (const Rec& r : n->rec)
      if (r.child) Number(r.child.get(), order);
  }

  // Writes the control byte, with the type in the top three bits and the size in the low five.
  // Types above 7 put 0 there and add a byte holding type - 7, so a list (11) of two items gives
  // 02 04.
  static void Control(std::string& out, int type, size_t size) {
    uint8_t first = 0;
    std::string ext;
    if (type > 7) ext.push_back(static_cast<char>(type - 7));
    const int t = type > 7 ? 0 : type;
    std::string sz;
    if (size < 29) {
      first = static_cast<uint8_t>(size);
    } else if (size < 285) {
      // Sizes from 29 to 284 take one extra byte: 100 is written as 29 followed by 71.
      first = 29;
      sz.push_back(static_cast<char>(size - 29));
    } else {
      // Two extra bytes cover sizes from 285 to 65820: 300 is written as 30 followed by 00 0F.
      first = 30;
      const size_t v = size - 285;
      sz.push_back(static_cast<char>((v >> 8) & 0xff));
      sz.push_back(static_cast<char>(v & 0xff));
    }
    out.push_back(static_cast<char>((t << 5) | first));
    out += ext;
    out += sz;
  }

  // Writes the shortest big-endian form, with its length as the size: 300 becomes the two bytes 01
  // 2C, and 0 has size zero and no bytes.
  static void Unsigned(std::string& out, int type, uint64_t v) {
    std::string b;
    while (v) {
      b.insert(b.begin(), static_cast<char>(v & 0xff));
      v >>= 8;
    }
    Control(out, type, b.size());
    out += b;
  }

  static void Encode(const MMDBValue& val, std::string& out) {
    if (auto* s = std::get_if<std::string>(&val.v)) {
      Control(out, 2, s->size());
      out += *s;
    } else if (auto* n = std::get_if<uint32_t>(&val.v)) {
      Unsigned(out, 6, *n);
    } else if (auto* u16 = std::get_if<MMDBU16>(&val.v)) {
      Unsigned(out, 5, u16->v);
    } else if (auto* u64 = std::get_if<MMDBU64>(&val.v)) {
      Unsigned(out, 9, u64->v);
    } else if (auto* m = std::get_if<MMDBValue::Map>(&val.v)) {
      // The size of a map counts its pairs, not bytes; each key is written as a text directly
      // before its value.
      Control(out, 7, m->size());
      for (const auto& [k, v] : *m) {
        Control(out, 2, k.size());
        out += k;
        Encode(v, out);
      }
    } else if (auto* l = std::get_if<MMDBValue::List>(&val.v)) {
      Control(out, 11, l->size());
      for (const auto& v : *l) Encode(v, out);
    }
  }

  uint64_t AddData(const MMDBValue& value) {
    const uint64_t at = data_.size();
    Encode(value, data_);
    // The added 1 keeps offset 0 distinct from an empty record; WriteFile takes it off again.
    return at + 1;
  }

  std::string type_;
  Node root_;
  // Records keep offsets into this buffer, so it may only be appended to.
  std::string data_;
};

}  // namespace krav::component::geodata::testing
