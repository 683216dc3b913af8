/*
 * Wraps an ldns packet in Msg, which owns it, and builds on that the DNS operations of the
 * program: making, parsing and packing messages, editing sections, rewriting TTLs, handling the
 * client-subnet option and checking replies against their query. Wire bytes enter through Unpack
 * and leave through Pack, which tries a direct writer for simple replies before it turns to ldns.
 * Code that replaces a section's record list must also set the matching header count and free the
 * old list, because the packet keeps the two apart. Query ids and the packing buffer are kept per
 * thread, so they need no lock.
 */
#include "dns/msg.hpp"

#include <ldns/ldns.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <pthread.h>
#include <sodium.h>

namespace krav::dns {

namespace {

constexpr uint16_t kOptionClientSubnet = 8;

// The presentation form of a wire name, as ldns writes it ("a.example.",
// "." for the root; dots, backslashes and unprintable bytes escaped).
std::string DnameText(const ldns_rdf* rdf) {
  // Walks the length-prefixed labels up to the zero byte, with both loops bounded by the data's
  // size. A dot inside a label comes out as "\." and a space as "\032", so the text still shows
  // where labels end. The root has no labels and takes the empty case at the end.
  if (!rdf) return "";
  const uint8_t* d = ldns_rdf_data(rdf);
  size_t n = ldns_rdf_size(rdf);
  std::string out;
  out.reserve(n + 1);
  size_t i = 0;
  while (i < n && d[i] != 0) {
    size_t len = d[i++];
    for (size_t k = 0; k < len && i < n; ++k, ++i) {
      uint8_t c = d[i];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\' || c == '"') {
        out.push_back('\\');
        out.push_back(char(c));
      } else if (c < 0x21 || c > 0x7e) {
        out += fmt::format("\\{:03d}", c);
      } else {
        out.push_back(char(c));
      }
    }
    out.push_back('.');
  }
  if (out.empty()) out = ".";
  return out;
}

// TTL arithmetic of one section, as updateMsgTTL describes.
void UpdateTTL(ldns_rr_list* rrs, uint32_t left) {
  size_t n = rrs ? ldns_rr_list_rr_count(rrs) : 0;
  if (n == 0) return;
  // The smallest TTL of the section becomes left and the others keep their distance from it. With
  // TTLs 300 and 600 and left 100, delta is 200 and the result is 100 and 400.
  uint32_t min = ldns_rr_ttl(ldns_rr_list_rr(rrs, 0));
  for (size_t i = 1; i < n; ++i) min = std::min(min, ldns_rr_ttl(ldns_rr_list_rr(rrs, i)));
  uint32_t delta = min - left;  // wraps like the unsigned arithmetic it stands for
  for (size_t i = 0; i < n; ++i) {
    ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    uint32_t old = ldns_rr_ttl(rr);
    uint32_t ttl = old - delta;
    // The order of the two limits matters: a TTL is first raised to 1 and then held to its old
    // value, so a TTL of 0 stays 0. If left exceeds the minimum, delta wraps and the sum would
    // grow: TTL 300 with left 500 gives 500, which the second limit brings back to 300.
    if (ttl < 1) ttl = 1;
    if (ttl > old) ttl = old;
    ldns_rr_set_ttl(rr, ttl);
  }
}

// ldns does not free the raw option bytes when they are replaced.
void DropEdnsData(ldns_pkt* p) {
  if (p->_edns_data) ldns_rdf_deep_free(p->_edns_data);
  // The packet must not keep the freed pointer, as ldns would free it again with the packet.
  p->_edns_data = nullptr;
}

// May return null even for a message with EDNS, when it carries no options; callers check for
// that.
ldns_edns_option_list* Options(const Msg& msg) { return ldns_pkt_edns_get_option_list(msg.raw()); }

// Forks so far: a child draws new ids instead of repeating its parent's.
std::atomic<uint64_t> gIdForks{0};

// Query ids from the system's cryptographic source, drawn in batches: the
// source costs a system call, and every upstream query takes an id.
uint16_t NextRandomId() {
  // Runs once per process, at the first id drawn. If the random source fails, the exception leaves
  // the static uninitialised and the next call tries again.
  static const bool watchForks = [] {
    if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
    pthread_atfork(nullptr, nullptr, [] { gIdForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watchForks;
  struct Batch {
    std::array<uint16_t, 128> ids{};
    size_t next = 128;
    uint64_t forks = 0;
  };
  // next starts at the batch's size, so a thread's first call fills it. After that one draw of 256
  // bytes serves 128 ids.
  thread_local Batch batch;
  const uint64_t forks = gIdForks.load(std::memory_order_relaxed);
  // A forked child inherits the parent's unused ids in its copy of the batch. The fork handler has
  // raised the counter in the child, so the counts differ there and the batch is drawn anew.
  if (batch.next == batch.ids.size() || batch.forks != forks) {
    randombytes_buf(batch.ids.data(), sizeof batch.ids);
    batch.next = 0;
    batch.forks = forks;
  }
  return batch.ids[batch.next++];
}

// ldns compares names without regard to ASCII case. A missing name equals nothing, not even
// another missing name.
bool SameName(const ldns_rdf* a, const ldns_rdf* b) { return a && b && ldns_dname_compare(a, b) == 0; }

// ldns_wire2pkt keeps a message's TSIG record apart and overwrites it with
// the next TSIG record it reads, losing the first. A message has at most one
// (RFC 8945), so one where ldns would read more is refused beforehand. The
// records are walked with ldns's own reader, whose record bounds are those
// of the real parse, and only when the wire holds the TSIG type at all.
bool ManyTSIGRecords(std::span<const uint8_t> w) {
  static constexpr uint8_t kTypeTSIG[2] = {0x00, 0xfa};
  // The two bytes may also turn up inside a name or an address; such a chance match only costs the
  // walk below. Input shorter than a header is left for the real parse to refuse.
  if (w.size() < 12 || std::search(w.begin(), w.end(), std::begin(kTypeTSIG), std::end(kTypeTSIG)) == w.end())
    return false;
  auto u16 = [&w](size_t at) { return size_t(w[at]) << 8 | w[at + 1]; };
  size_t pos = 12;
  auto next = [&w, &pos](ldns_pkt_section section, ldns_rr_type* type) -> bool {
    ldns_rr* rr = nullptr;
    // Moves pos past the record it reads. A record that cannot be read ends the walk with false,
    // leaving it to ldns_wire2pkt to report the error.
    if (ldns_wire2rr(&rr, w.data(), w.size(), &pos, section) != LDNS_STATUS_OK) return false;
    *type = ldns_rr_get_type(rr);
    ldns_rr_free(rr);
    return true;
  };
  ldns_rr_type type;
  const std::pair<ldns_pkt_section, size_t> sections[] = {
      {LDNS_SECTION_QUESTION, u16(4)}, {LDNS_SECTION_ANSWER, u16(6)}, {LDNS_SECTION_AUTHORITY, u16(8)}};
  for (auto [section, count] : sections)
    for (size_t i = 0; i < count; ++i)
      if (!next(section, &type)) return false;
  // As in ldns, a TSIG record leaves the additional section's count.
  int tsig = 0;
  // Lowering count inside the loop shortens the walk: with a count of 3 and a TSIG record first,
  // one further record is read. The count cannot wrap, as it is above i whenever the body runs.
  for (size_t i = 0, count = u16(10); i < count; ++i) {
    if (!next(LDNS_SECTION_ADDITIONAL, &type)) return false;
    if (type == LDNS_RR_TYPE_TSIG && ++tsig > 1) return true;
    if (type == LDNS_RR_TYPE_TSIG) --count;
  }
  return false;
}

}  // namespace

std::string RcodeString(int rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    case 6: return "YXDOMAIN";
    case 7: return "YXRRSET";
    case 8: return "NXRRSET";
    case 9: return "NOTAUTH";
    case 10: return "NOTZONE";
    default: return std::to_string(rcode);
  }
}

// For a type it does not know, ldns hands back a general descriptor, hence the comparison of
// _type. Types it lists only under a placeholder name beginning with "TYPE" count as unknown too.
bool KnownType(uint16_t qtype) {
  const ldns_rr_descriptor* d = ldns_rr_descript(qtype);
  return d && d->_type == qtype && d->_name && std::strncmp(d->_name, "TYPE", 4) != 0;
}

// Unlike KnownType this accepts the placeholder names, and falls back to the same "TYPE" plus
// number form, so there is text for any value.
std::string TypeString(uint16_t qtype) {
  const ldns_rr_descriptor* d = ldns_rr_descript(qtype);
  if (d && d->_type == qtype && d->_name) return d->_name;
  return fmt::format("TYPE{}", qtype);
}

std::string Question::String() const { return fmt::format("{}\t{}\t{}", Name, Qclass, Qtype); }

uint16_t RandomId() { return NextRandomId(); }

Msg::Msg() : pkt_(ldns_pkt_new()) {}
Msg::~Msg() {
  if (pkt_) ldns_pkt_free(pkt_);
}
// Copies are deep, so that each Msg frees a packet of its own.
Msg::Msg(const Msg& other) : pkt_(other.pkt_ ? ldns_pkt_clone(other.pkt_) : nullptr) {}
Msg& Msg::operator=(const Msg& other) {
  if (this != &other) {
    // The clone is made before the old packet is freed.
    ldns_pkt* c = other.pkt_ ? ldns_pkt_clone(other.pkt_) : nullptr;
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = c;
  }
  return *this;
}
// A moved-from message holds nothing; it may only be assigned or destroyed.
Msg::Msg(Msg&& other) noexcept : pkt_(std::exchange(other.pkt_, nullptr)) {}
Msg& Msg::operator=(Msg&& other) noexcept {
  // The packet held until now passes to other and is freed when other is destroyed or assigned
  // from a copy.
  std::swap(pkt_, other.pkt_);
  return *this;
}

Result<Msg> Msg::NewQuery(const std::string& name, uint16_t qtype, uint16_t qclass) {
  std::string fqdn = name;
  // The name is made fully qualified: "example.com" becomes "example.com." and an empty name
  // becomes the root.
  if (fqdn.empty() || fqdn.back() != '.') fqdn.push_back('.');
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return errorf("invalid domain name {}", name);
  ldns_pkt* p = ldns_pkt_query_new(owner, ldns_rr_type(qtype), ldns_rr_class(qclass), LDNS_RD);
  if (!p) return errorf("invalid domain name {}", name);
  // From here m owns the packet and frees it on every way out.
  Msg m(p);
  m.SetId(RandomId());
  return m;
}

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  // Has to come before ldns_wire2pkt, since afterwards the first of two TSIG records can no longer
  // be reached.
  if (ManyTSIGRecords(wire)) return errorf("dns: unpack message: more than one TSIG record");
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return errorf("dns: unpack message: {}", ldns_get_errorstr_by_id(st));
  }
  return Msg(p);
}

namespace {

// The thread's packing buffer, kept between messages: ldns_pkt2wire makes
// and frees a 64 KiB one for each.
struct PackBuffer {
  // 4096 is only the starting capacity; ldns grows the buffer as a message needs. The buffer is
  // freed when its thread ends.
  ldns_buffer* buf = ldns_buffer_new(4096);
  ~PackBuffer() {
    if (buf) ldns_buffer_free(buf);
  }
};

void PutWireU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The common reply (one question, every record's owner that question's
// name, no name inside any record's data, no OPT or TSIG record) written
// straight out, byte for byte as the library writes it: the owners become
// pointers to the question's name. The library's writer builds a tree of
// every name written, a few allocations per name, which was most of an
// uncached query's packing. False (out untouched) for any other message.
bool PackPlainReply(const ldns_pkt* p, std::vector<uint8_t>& out) {
  // Tests come first and writing second, so a false return leaves out as it was. Records such as
  // CNAME, NS, MX or SOA hold names in their data and therefore send the message to the ldns
  // writer.
  if (ldns_pkt_edns(p) || ldns_pkt_tsig(p)) return false;
  const ldns_rr_list* question = ldns_pkt_question(p);
  if (!question || ldns_rr_list_rr_count(question) != 1 || ldns_pkt_qdcount(p) != 1) return false;
  const ldns_rr_list* sections[] = {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)};
  const uint16_t counts[] = {ldns_pkt_ancount(p), ldns_pkt_nscount(p), ldns_pkt_arcount(p)};
  size_t size = 12;
  for (int s = 0; s < 3; ++s) {
    const size_t n = sections[s] ? ldns_rr_list_rr_count(sections[s]) : 0;
    // The counts written to the header come from the packet, so they must agree with the lists
    // that are walked.
    if (n != counts[s]) return false;
    for (size_t i = 0; i < n; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(sections[s], i);
      if (ldns_rr_rd_count(rr) == 0) return false;
      // The fixed part of a record: 2 bytes of name pointer, 2 type, 2 class, 4 TTL and 2 data
      // length. A reply for example.com with one A record takes 12 + 13 + 4 + 12 + 4 = 45 bytes,
      // counting header, question name, question type and class, record and address.
      size += 12;
      for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
        const ldns_rdf* f = ldns_rr_rdf(rr, k);
        if (!f || ldns_rdf_get_type(f) == LDNS_RDF_TYPE_DNAME) return false;
        size += ldns_rdf_size(f);
      }
    }
  }
  const ldns_rr* q = ldns_rr_list_rr(question, 0);
  const ldns_rdf* qname = ldns_rr_owner(q);
  // The root name is a single byte, shorter than the two-byte pointer this writer would put in its
  // place, so it is left to ldns.
  if (!qname || ldns_rdf_get_type(qname) != LDNS_RDF_TYPE_DNAME || ldns_dname_label_count(qname) == 0) return false;
  for (int s = 0; s < 3; ++s)
    for (size_t i = 0; i < counts[s]; ++i) {
      const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(sections[s], i));
      // The comparison ignores case, so an owner spelt with other capitals is written with the
      // question's spelling.
      if (!owner || ldns_dname_compare(owner, qname) != 0) return false;
    }
  size += ldns_rdf_size(qname) + 4;
  // Beyond this a DNS message is too long. The limit also ensures that the data lengths written
  // below fit in 16 bits.
  if (size > 0xffff) return false;

  out.clear();
  out.reserve(size);
  PutWireU16(out, ldns_pkt_id(p));
  // First flags byte: QR, four opcode bits, AA, TC, RD. The next holds RA, AD, CD and the low four
  // bits of the rcode. A plain recursive answer with RD and RA set starts with 81 80.
  out.push_back(uint8_t((ldns_pkt_qr(p) ? 0x80 : 0) | (uint8_t(ldns_pkt_get_opcode(p)) & 0xf) << 3 |
                        (ldns_pkt_aa(p) ? 0x04 : 0) | (ldns_pkt_tc(p) ? 0x02 : 0) | (ldns_pkt_rd(p) ? 0x01 : 0)));
  out.push_back(uint8_t((ldns_pkt_ra(p) ? 0x80 : 0) | (ldns_pkt_ad(p) ? 0x20 : 0) | (ldns_pkt_cd(p) ? 0x10 : 0) |
                        (ldns_pkt_get_rcode(p) & 0xf)));
  PutWireU16(out, 1);
  for (uint16_t c : counts) PutWireU16(out, c);
  const uint8_t* name = ldns_rdf_data(qname);
  out.insert(out.end(), name, name + ldns_rdf_size(qname));
  PutWireU16(out, uint16_t(ldns_rr_get_type(q)));
  PutWireU16(out, uint16_t(ldns_rr_get_class(q)));
  for (int s = 0; s < 3; ++s)
    for (size_t i = 0; i < counts[s]; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(sections[s], i);
      PutWireU16(out, 0xc00c);  // the question's name, at offset 12
      PutWireU16(out, uint16_t(ldns_rr_get_type(rr)));
      PutWireU16(out, uint16_t(ldns_rr_get_class(rr)));
      const uint32_t ttl = ldns_rr_ttl(rr);
      PutWireU16(out, uint16_t(ttl >> 16));
      PutWireU16(out, uint16_t(ttl));
      // The data length is not known yet: two zero bytes hold its place and are overwritten once
      // the fields are written. The 2 subtracted there is the length field itself.
      const size_t lengthAt = out.size();
      PutWireU16(out, 0);
      for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
        const ldns_rdf* f = ldns_rr_rdf(rr, k);
        out.insert(out.end(), ldns_rdf_data(f), ldns_rdf_data(f) + ldns_rdf_size(f));
      }
      const size_t length = out.size() - lengthAt - 2;
      out[lengthAt] = uint8_t(length >> 8);
      out[lengthAt + 1] = uint8_t(length);
    }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> Msg::Pack() const {
  if (std::vector<uint8_t> plain; PackPlainReply(pkt_, plain)) return plain;
  thread_local PackBuffer pack;
  // The buffer is null if an earlier allocation failed, here or after a failed write on this
  // thread.
  if (!pack.buf) return errorf("dns: pack message: {}", ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR));
  ldns_buffer_clear(pack.buf);
  ldns_status st = ldns_pkt2buffer_wire(pack.buf, pkt_);
  if (st != LDNS_STATUS_OK || !ldns_buffer_status_ok(pack.buf)) {
    // A failed write leaves its status on the buffer: the next message
    // gets a new one.
    ldns_buffer_free(pack.buf);
    pack.buf = ldns_buffer_new(4096);
    // ldns may report success although the buffer could not grow; without this the error text
    // would describe a success.
    if (st == LDNS_STATUS_OK) st = LDNS_STATUS_MEM_ERR;
    return errorf("dns: pack message: {}", ldns_get_errorstr_by_id(st));
  }
  const uint8_t* wire = ldns_buffer_begin(pack.buf);
  // The bytes are copied out, because the next Pack on this thread overwrites the buffer.
  return std::vector<uint8_t>(wire, wire + ldns_buffer_position(pack.buf));
}

uint16_t Msg::Id() const { return ldns_pkt_id(pkt_); }
void Msg::SetId(uint16_t id) { ldns_pkt_set_id(pkt_, id); }
bool Msg::Response() const { return ldns_pkt_qr(pkt_); }
void Msg::SetResponse(bool on) { ldns_pkt_set_qr(pkt_, on); }
int Msg::Opcode() const { return int(ldns_pkt_get_opcode(pkt_)); }
// The opcode is a four-bit field on the wire, so higher bits are cut off.
void Msg::SetOpcode(int opcode) { ldns_pkt_set_opcode(pkt_, ldns_pkt_opcode(opcode & 0xf)); }
int Msg::Rcode() const { return int(ldns_pkt_get_rcode(pkt_)); }
void Msg::SetRcode(int rcode) { ldns_pkt_set_rcode(pkt_, uint8_t(rcode)); }
bool Msg::Truncated() const { return ldns_pkt_tc(pkt_); }
void Msg::SetTruncated(bool on) { ldns_pkt_set_tc(pkt_, on); }
bool Msg::RecursionDesired() const { return ldns_pkt_rd(pkt_); }
bool Msg::CheckingDisabled() const { return ldns_pkt_cd(pkt_); }
void Msg::SetAuthoritative(bool on) { ldns_pkt_set_aa(pkt_, on); }
void Msg::SetRecursionAvailable(bool on) { ldns_pkt_set_ra(pkt_, on); }

// Counts the records in the list, not the header's count field.
size_t Msg::QuestionCount() const {
  ldns_rr_list* q = ldns_pkt_question(pkt_);
  return q ? ldns_rr_list_rr_count(q) : 0;
}

std::vector<Question> Msg::Questions() const {
  std::vector<Question> out;
  ldns_rr_list* q = ldns_pkt_question(pkt_);
  for (size_t i = 0, n = QuestionCount(); i < n; ++i) {
    ldns_rr* rr = ldns_rr_list_rr(q, i);
    out.push_back({DnameText(ldns_rr_owner(rr)), uint16_t(ldns_rr_get_type(rr)), uint16_t(ldns_rr_get_class(rr))});
  }
  return out;
}

Question Msg::FirstQuestion() const {
  // Without a question the caller gets a default Question, so it need not check the count first.
  if (QuestionCount() == 0) return {};
  ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt_), 0);
  return {DnameText(ldns_rr_owner(rr)), uint16_t(ldns_rr_get_type(rr)), uint16_t(ldns_rr_get_class(rr))};
}

// The list still belongs to the packet and may be null. A pointer taken here goes stale once
// RemoveTypes, PrependRecord or ClearSection replaces the list.
ldns_rr_list* Msg::list(Section s) const {
  switch (s) {
    case Section::Answer: return ldns_pkt_answer(pkt_);
    case Section::Authority: return ldns_pkt_authority(pkt_);
    case Section::Additional: return ldns_pkt_additional(pkt_);
  }
  return nullptr;
}

size_t Msg::Count(Section s) const {
  ldns_rr_list* l = list(s);
  return l ? ldns_rr_list_rr_count(l) : 0;
}

// For this and the two TTL accessors below, i must be less than Count(s): ldns returns a null
// record beyond the end, and they do not check for it.
uint16_t Msg::RecordType(Section s, size_t i) const { return uint16_t(ldns_rr_get_type(ldns_rr_list_rr(list(s), i))); }
uint32_t Msg::RecordTTL(Section s, size_t i) const { return ldns_rr_ttl(ldns_rr_list_rr(list(s), i)); }
void Msg::SetRecordTTL(Section s, size_t i, uint32_t ttl) { ldns_rr_set_ttl(ldns_rr_list_rr(list(s), i), ttl); }

// Gives the first data field only, which for A and AAAA is the whole address; RecordFields gives
// the rest. Both return views into the packet, valid only while the record stays unchanged in the
// message.
std::span<const uint8_t> Msg::RecordData(Section s, size_t i) const {
  ldns_rr* rr = ldns_rr_list_rr(list(s), i);
  if (!rr || ldns_rr_rd_count(rr) == 0) return {};
  ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  return {ldns_rdf_data(rdf), ldns_rdf_size(rdf)};
}

std::vector<std::span<const uint8_t>> Msg::RecordFields(Section s, size_t i) const {
  std::vector<std::span<const uint8_t>> out;
  ldns_rr* rr = ldns_rr_list_rr(list(s), i);
  if (!rr) return out;
  for (size_t f = 0, n = ldns_rr_rd_count(rr); f < n; ++f) {
    ldns_rdf* rdf = ldns_rr_rdf(rr, f);
    out.emplace_back(ldns_rdf_data(rdf), ldns_rdf_size(rdf));
  }
  return out;
}

void Msg::RemoveTypes(Section s, const std::vector<uint16_t>& types) {
  ldns_rr_list* l = list(s);
  if (!l) return;
  ldns_rr_list* kept = ldns_rr_list_new();
  for (size_t i = 0, n = ldns_rr_list_rr_count(l); i < n; ++i) {
    ldns_rr* rr = ldns_rr_list_rr(l, i);
    // A record either is freed here or moves to kept, so it has one owner when the old list goes.
    if (std::find(types.begin(), types.end(), uint16_t(ldns_rr_get_type(rr))) != types.end())
      ldns_rr_free(rr);
    else
      ldns_rr_list_push_rr(kept, rr);
  }
  ldns_rr_list_free(l);  // the list only; its records moved or were freed
  uint16_t count = uint16_t(ldns_rr_list_rr_count(kept));
  switch (s) {
    case Section::Answer: ldns_pkt_set_answer(pkt_, kept); ldns_pkt_set_ancount(pkt_, count); break;
    case Section::Authority: ldns_pkt_set_authority(pkt_, kept); ldns_pkt_set_nscount(pkt_, count); break;
    case Section::Additional: ldns_pkt_set_additional(pkt_, kept); ldns_pkt_set_arcount(pkt_, count); break;
  }
}

Status Msg::AddRecord(Section s, const std::string& text) {
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return errorf("dns: record {}: {}", text, ldns_get_errorstr_by_id(st));
  ldns_pkt_section sec = s == Section::Answer      ? LDNS_SECTION_ANSWER
                         : s == Section::Authority ? LDNS_SECTION_AUTHORITY
                                                   : LDNS_SECTION_ADDITIONAL;
  // ldns_pkt_push_rr raises the section's header count itself, which is why no count is set here
  // as it is in PrependRecord.
  if (!ldns_pkt_push_rr(pkt_, sec, rr)) {  // the list could not grow: the record is still ours
    ldns_rr_free(rr);
    return errorf("dns: record {}: out of memory", text);
  }
  return {};
}

Status Msg::PrependRecord(Section s, const std::string& text) {
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return errorf("dns: record {}: {}", text, ldns_get_errorstr_by_id(st));
  ldns_rr_list* old = list(s);
  // The new record goes into a fresh list and the old ones follow in their order. The packet is
  // not touched until that first push has worked, so the failure below leaves the message as it
  // was.
  ldns_rr_list* fresh = ldns_rr_list_new();
  if (!fresh || !ldns_rr_list_push_rr(fresh, rr)) {
    ldns_rr_free(rr);
    if (fresh) ldns_rr_list_free(fresh);
    return errorf("dns: record {}: out of memory", text);
  }
  for (size_t i = 0; old && i < ldns_rr_list_rr_count(old); ++i) ldns_rr_list_push_rr(fresh, ldns_rr_list_rr(old, i));
  const uint16_t count = uint16_t(ldns_rr_list_rr_count(fresh));
  switch (s) {
    case Section::Answer: ldns_pkt_set_answer(pkt_, fresh); ldns_pkt_set_ancount(pkt_, count); break;
    case Section::Authority: ldns_pkt_set_authority(pkt_, fresh); ldns_pkt_set_nscount(pkt_, count); break;
    case Section::Additional: ldns_pkt_set_additional(pkt_, fresh); ldns_pkt_set_arcount(pkt_, count); break;
  }
  if (old) ldns_rr_list_free(old);  // the records moved to the new list
  return {};
}

void Msg::ClearSection(Section s) {
  // Fetches the old list before the setter replaces it; afterwards the packet no longer leads to
  // it. Here the records are freed along with the list, as nothing takes them over.
  ldns_rr_list* fresh = ldns_rr_list_new();
  ldns_rr_list* old = list(s);
  switch (s) {
    case Section::Answer: ldns_pkt_set_answer(pkt_, fresh); ldns_pkt_set_ancount(pkt_, 0); break;
    case Section::Authority: ldns_pkt_set_authority(pkt_, fresh); ldns_pkt_set_nscount(pkt_, 0); break;
    case Section::Additional: ldns_pkt_set_additional(pkt_, fresh); ldns_pkt_set_arcount(pkt_, 0); break;
  }
  if (old) ldns_rr_list_deep_free(old);
}

void Msg::Truncate(size_t size) {
  // Measures by packing the message. A message that cannot be packed counts as 0 bytes, which ends
  // the trimming.
  auto packedSize = [this]() -> size_t {
    auto w = Pack();
    return w ? w->size() : 0;
  };
  if (packedSize() <= size) return;
  bool dropped = false;
  // Sheds the least needed records first: additional, then authority, then answers, from the end
  // of each list. The size is measured again after each drop, as name compression makes a record's
  // share hard to predict. Question and EDNS data remain, so the result can still exceed size once
  // the lists are empty.
  for (Section s : {Section::Additional, Section::Authority, Section::Answer}) {
    ldns_rr_list* l = list(s);
    while (l && ldns_rr_list_rr_count(l) > 0 && packedSize() > size) {
      ldns_rr_free(ldns_rr_list_pop_rr(l));
      const uint16_t c = uint16_t(ldns_rr_list_rr_count(l));
      if (s == Section::Answer) ldns_pkt_set_ancount(pkt_, c);
      else if (s == Section::Authority) ldns_pkt_set_nscount(pkt_, c);
      else ldns_pkt_set_arcount(pkt_, c);
      dropped = true;
    }
  }
  if (dropped) SetTruncated(true);
}

Status Msg::SetQuestionName(const std::string& name) {
  ldns_rr_list* qs = ldns_pkt_question(pkt_);
  if (!qs || ldns_rr_list_rr_count(qs) == 0) return errorf("dns: no question");
  // Adds the closing dot as NewQuery does; an empty name becomes the root.
  std::string fqdn = name.empty() || name.back() != '.' ? name + "." : name;
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return errorf("dns: bad name {}", name);
  ldns_rr* q = ldns_rr_list_rr(qs, 0);
  ldns_rdf* prev = ldns_rr_owner(q);
  // Only the question is renamed. Answer records keep their owners, so a reply whose owners no
  // longer match is packed by ldns instead of the direct writer.
  ldns_rr_set_owner(q, owner);
  if (prev) ldns_rdf_deep_free(prev);
  return {};
}

bool Msg::HasEDNS() const { return ldns_pkt_edns(pkt_); }

void Msg::ClearEDNS() {
  // ldns reports EDNS as present if any one of several fields is set, among them payload size,
  // extended rcode, DO bit, options and the present flag. HasEDNS turns false only when they are
  // cleared together.
  ldns_pkt_set_edns_udp_size(pkt_, 0);
  ldns_pkt_set_edns_extended_rcode(pkt_, 0);
  ldns_pkt_set_edns_version(pkt_, 0);
  ldns_pkt_set_edns_z(pkt_, 0);
  ldns_pkt_set_edns_do(pkt_, false);
  DropEdnsData(pkt_);
  ldns_pkt_set_edns_option_list(pkt_, nullptr);
  pkt_->_edns_present = 0;
}

// Takes over the id, opcode and first question of the query. Records and rcode already in this
// message stay, so a caller can fill it before or after.
void Msg::SetReply(const Msg& query) {
  SetId(query.Id());
  ldns_rr_list* q = ldns_rr_list_new();
  if (query.QuestionCount() > 0)
    ldns_rr_list_push_rr(q, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query.pkt_), 0)));
  ldns_rr_list_deep_free(ldns_pkt_question(pkt_));
  ldns_pkt_set_question(pkt_, q);
  ldns_pkt_set_qdcount(pkt_, uint16_t(ldns_rr_list_rr_count(q)));
  SetResponse(true);
  SetOpcode(query.Opcode());
  // RD and CD are copied for opcode 0 only, the standard query; for other opcodes this message
  // keeps its own flags.
  if (query.Opcode() == 0) {
    ldns_pkt_set_rd(pkt_, query.RecursionDesired());
    ldns_pkt_set_cd(pkt_, query.CheckingDisabled());
  }
}

bool isIPRequest(const Question& q) {
  return q.Qclass == ClassINET && (q.Qtype == TypeA || q.Qtype == TypeCNAME || q.Qtype == TypeAAAA);
}

std::vector<IpAddr> msgToIP(const Msg& msg) {
  std::vector<IpAddr> out;
  for (size_t i = 0, n = msg.Count(Section::Answer); i < n; ++i) {
    uint16_t t = msg.RecordType(Section::Answer, i);
    if (t != TypeA && t != TypeAAAA) continue;
    auto data = msg.RecordData(Section::Answer, i);
    // Data that is neither 4 nor 16 bytes long is no address and is skipped. An IPv4-mapped IPv6
    // address comes out as IPv4 through Unmap.
    if (data.size() != 4 && data.size() != 16) continue;
    out.push_back(IpAddr::FromBytes(data.data(), data.size()).Unmap());
  }
  return out;
}

// Success without records tells the client that the name has no data of the type asked, in
// contrast to NXDOMAIN, which denies the name itself.
Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg reply;
  reply.SetReply(query);
  reply.SetRcode(RcodeSuccess);
  reply.SetAuthoritative(true);
  reply.SetRecursionAvailable(true);
  return reply;
}

std::string msgToLogString(const Msg& msg) {
  auto q = msg.FirstQuestion();
  std::string ips;
  for (const auto& ip : msgToIP(msg)) {
    if (!ips.empty()) ips.push_back(' ');
    ips += ip.String();
  }
  if (q.Qtype == TypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), TypeString(q.Qtype));
  return fmt::format("[{}] {}", ips, TypeString(q.Qtype));
}

uint32_t minimalTTL(const Msg& msg, Section s) {
  size_t n = msg.Count(s);
  // A result of 0 can mean an empty section as well as a record with TTL 0.
  if (n == 0) return 0;
  uint32_t min = msg.RecordTTL(s, 0);
  for (size_t i = 1; i < n; ++i) min = std::min(min, msg.RecordTTL(s, i));
  return min;
}

void setMsgTTL(Msg& msg, uint32_t ttl) {
  // In an OPT record the TTL field holds the extended rcode, version and flags, so writing a
  // lifetime there would corrupt it.
  for (auto s : {Section::Answer, Section::Authority, Section::Additional})
    for (size_t i = 0, n = msg.Count(s); i < n; ++i)
      if (msg.RecordType(s, i) != TypeOPT) msg.SetRecordTTL(s, i, ttl);
}

// Each section is shifted by its own minimum: with lowest TTLs of 300 in the answer and 900 in the
// authority section, left 60 brings both minimums to 60.
void updateMsgTTL(Msg& msg, uint32_t left) {
  UpdateTTL(ldns_pkt_answer(msg.raw()), left);
  UpdateTTL(ldns_pkt_authority(msg.raw()), left);
  UpdateTTL(ldns_pkt_additional(msg.raw()), left);
}

bool setEdns0Subnet(Msg& msg, const IpPrefix& prefix, bool override) {
  ldns_pkt* p = msg.raw();
  ldns_edns_option_list* opts = msg.HasEDNS() ? Options(msg) : nullptr;
  std::optional<size_t> at;
  uint8_t scope = 0;
  if (opts) {
    for (size_t i = 0, n = ldns_edns_option_list_get_count(opts); i < n; ++i) {
      ldns_edns_option* o = ldns_edns_option_list_get_option(opts, i);
      if (ldns_edns_get_code(o) != kOptionClientSubnet) continue;
      // Without override an existing subnet option stands, and the message is returned unchanged.
      // With it, the option is replaced at its place and its scope length, the fourth byte, is
      // carried over.
      if (!override) return false;
      at = i;
      if (ldns_edns_get_size(o) >= 4) scope = ldns_edns_get_data(o)[3];
      break;
    }
  }
  if (!msg.HasEDNS()) {
    // A new OPT record: root owner, payload size 0, TTL 0, no options.
    p->_edns_present = 1;
  }
  if (!opts) {
    opts = ldns_edns_option_list_new();
    ldns_pkt_set_edns_option_list(p, opts);
  }
  IpAddr ip = prefix.Masked().Addr();
  int bits = prefix.Bits();
  std::vector<uint8_t> data;
  data.push_back(0);
  data.push_back(ip.Is4() ? 1 : 2);
  data.push_back(uint8_t(bits));
  data.push_back(scope);
  // Only the bytes the prefix reaches into are sent: /24 and /20 both need 3. Masked has already
  // cleared the bits beyond the prefix in the last one.
  size_t bytes = (size_t(bits) + 7) / 8;
  auto addr = ip.As16();  // IPv4 as its mapped form: the address is the last 4 bytes
  size_t from = ip.Is4() ? 12 : 0;
  for (size_t k = 0; k < bytes && from + k < 16; ++k) data.push_back(addr[from + k]);
  ldns_edns_option* o = ldns_edns_new_from_data(ldns_edns_option_code(kOptionClientSubnet), data.size(), data.data());
  if (at) {
    ldns_edns_option* old = ldns_edns_option_list_set_option(opts, o, *at);
    if (old) ldns_edns_deep_free(old);
  } else {
    ldns_edns_option_list_push(opts, o);
  }
  // The option list replaces the raw option bytes when the message is packed.
  DropEdnsData(p);
  return true;
}

// Returns the first subnet option that has its four fixed bytes, passing over shorter ones. The
// address holds just the bytes sent, often fewer than the family's full length, and neither family
// nor prefix lengths are checked here.
std::optional<ClientSubnet> edns0Subnet(const Msg& msg) {
  if (!msg.HasEDNS()) return std::nullopt;
  ldns_edns_option_list* opts = Options(msg);
  if (!opts) return std::nullopt;
  for (size_t i = 0, n = ldns_edns_option_list_get_count(opts); i < n; ++i) {
    ldns_edns_option* o = ldns_edns_option_list_get_option(opts, i);
    if (ldns_edns_get_code(o) != kOptionClientSubnet || ldns_edns_get_size(o) < 4) continue;
    const uint8_t* d = ldns_edns_get_data(o);
    ClientSubnet cs;
    cs.family = uint16_t(d[0] << 8 | d[1]);
    cs.sourceBits = d[2];
    cs.scopeBits = d[3];
    cs.address.assign(d + 4, d + ldns_edns_get_size(o));
    return cs;
  }
  return std::nullopt;
}

size_t ednsOptionCount(const Msg& msg) {
  if (!msg.HasEDNS()) return 0;
  ldns_edns_option_list* opts = Options(msg);
  return opts ? ldns_edns_option_list_get_count(opts) : 0;
}

// Compares questions in order by type, class and name, ignoring the name's case. Message ids are
// not compared, and two messages without questions count as the same.
bool sameQuestion(const Msg& query, const Msg& reply) {
  ldns_rr_list* asked = ldns_pkt_question(query.raw());
  ldns_rr_list* got = ldns_pkt_question(reply.raw());
  const size_t n = query.QuestionCount();
  if (reply.QuestionCount() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const ldns_rr* a = ldns_rr_list_rr(asked, i);
    const ldns_rr* b = ldns_rr_list_rr(got, i);
    if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b) ||
        !SameName(ldns_rr_owner(a), ldns_rr_owner(b)))
      return false;
  }
  return true;
}

// Removes answers that do not belong to the name asked and returns how many went. Without answers
// or without a question in the query there is nothing to judge by, and the reply stays as it is.
size_t keepAskedRecords(Msg& reply, const Msg& query) {
  ldns_rr_list* answer = ldns_pkt_answer(reply.raw());
  const size_t n = answer ? ldns_rr_list_rr_count(answer) : 0;
  if (n == 0) return 0;
  if (query.QuestionCount() == 0) return 0;
  const ldns_rdf* asked = ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(query.raw()), 0));
  // The usual reply: every record belongs to the name asked.
  size_t i = 0;
  while (i < n && SameName(ldns_rr_owner(ldns_rr_list_rr(answer, i)), asked)) ++i;
  if (i == n) return 0;

  // The names the CNAME records lead to from the asked one, in any order
  // of the records; each round adds a name or ends the walk.
  std::vector<const ldns_rdf*> chain{asked};
  auto inChain = [&chain](const ldns_rdf* name) {
    return std::any_of(chain.begin(), chain.end(), [name](const ldns_rdf* c) { return SameName(c, name); });
  };
  // Repeated rounds make record order irrelevant: for a, the answers "b CNAME c" and "a CNAME b"
  // add b in the first round and c in the second. A loop of CNAMEs ends the walk, because a target
  // already in the chain is not added again.
  for (bool grew = true; grew && chain.size() <= n;) {
    grew = false;
    for (size_t k = 0; k < n; ++k) {
      const ldns_rr* rr = ldns_rr_list_rr(answer, k);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) == 0) continue;
      const ldns_rdf* target = ldns_rr_rdf(rr, 0);
      if (inChain(ldns_rr_owner(rr)) && !inChain(target)) {
        chain.push_back(target);
        grew = true;
      }
    }
  }
  // A DNAME above a name of the chain (and its signature) explains the
  // CNAME synthesised from it.
  auto aboveChain = [&chain](const ldns_rdf* owner) -> bool {
    return std::any_of(chain.begin(), chain.end(),
                       [owner](const ldns_rdf* c) { return ldns_dname_is_subdomain(c, owner) != 0; });
  };
  auto keep = [&](const ldns_rr* rr) -> bool {
    const ldns_rdf* owner = ldns_rr_owner(rr);
    if (inChain(owner)) return true;
    ldns_rr_type type = ldns_rr_get_type(rr);
    if (type == LDNS_RR_TYPE_RRSIG) {
      const ldns_rdf* covered = ldns_rr_rrsig_typecovered(rr);
      if (!covered || ldns_rdf2rr_type(covered) != LDNS_RR_TYPE_DNAME) return false;
    } else if (type != LDNS_RR_TYPE_DNAME) {
      return false;
    }
    return aboveChain(owner);
  };
  ldns_rr_list* kept = ldns_rr_list_new();
  size_t dropped = 0;
  for (size_t k = 0; k < n; ++k) {
    ldns_rr* rr = ldns_rr_list_rr(answer, k);
    // The chain points into CNAME records of this same list. Their owners are in the chain too, so
    // keep holds on to them and no name still in use is freed during the loop.
    if (keep(rr)) {
      ldns_rr_list_push_rr(kept, rr);
    } else {
      ldns_rr_free(rr);
      ++dropped;
    }
  }
  ldns_rr_list_free(answer);  // the list only; its records moved or were freed
  ldns_pkt_set_answer(reply.raw(), kept);
  ldns_pkt_set_ancount(reply.raw(), uint16_t(ldns_rr_list_rr_count(kept)));
  return dropped;
}

}  // namespace krav::dns
