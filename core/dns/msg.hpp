// DNS messages: an owned ldns packet with value semantics (a copy is a deep
// clone), and the small message functions the resolver, the cache and the
// client wrappers share.
//
// ldns keeps the OPT record out of the additional section: its fields
// (payload size, extended rcode, version, flags, options) live on the packet
// and become one OPT record again when the message is packed. The rules on
// OPT records below work on those fields.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ldns_struct_pkt;
struct ldns_struct_rr_list;

namespace krav::dns {

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t ClassINET = 1;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;

// The standard mnemonic of an rcode ("SERVFAIL"); the number for others.
std::string RcodeString(int rcode);
// The type's name ("A", "AAAA", "TYPE65534" for unknown ones).
std::string TypeString(uint16_t qtype);
// Whether ldns knows the record type by name.
bool KnownType(uint16_t qtype);

struct Question {
  std::string Name;  // the owner name as text, with its final dot
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;
  // "name\tclass\ttype": the cache and coalescing key; it keeps the name's
  // case.
  std::string String() const;
};

enum class Section { Answer, Authority, Additional };

class Msg {
 public:
  // An empty message (no questions, id 0).
  Msg();
  ~Msg();
  Msg(const Msg& other);
  Msg& operator=(const Msg& other);
  Msg(Msg&& other) noexcept;
  Msg& operator=(Msg&& other) noexcept;

  // A recursion-desired query for name (made fully qualified) with a random
  // id.
  static Result<Msg> NewQuery(const std::string& name, uint16_t qtype, uint16_t qclass = ClassINET);
  static Result<Msg> Unpack(std::span<const uint8_t> wire);
  Result<std::vector<uint8_t>> Pack() const;

  uint16_t Id() const;
  void SetId(uint16_t id);
  bool Response() const;
  void SetResponse(bool on);
  int Opcode() const;
  void SetOpcode(int opcode);
  int Rcode() const;
  void SetRcode(int rcode);
  bool Truncated() const;
  void SetTruncated(bool on);
  bool RecursionDesired() const;
  bool CheckingDisabled() const;
  void SetAuthoritative(bool on);
  void SetRecursionAvailable(bool on);

  std::vector<Question> Questions() const;
  size_t QuestionCount() const;
  // The first question; an empty one when there is none.
  Question FirstQuestion() const;

  size_t Count(Section s) const;
  uint16_t RecordType(Section s, size_t i) const;
  uint32_t RecordTTL(Section s, size_t i) const;
  void SetRecordTTL(Section s, size_t i, uint32_t ttl);
  // The raw first rdata field of a record (the address of A/AAAA).
  std::span<const uint8_t> RecordData(Section s, size_t i) const;
  // Every rdata field of a record, raw, in order (a type the library does
  // not know is one field holding the whole rdata).
  std::vector<std::span<const uint8_t>> RecordFields(Section s, size_t i) const;
  // Drops every record whose type is in types, keeping the others' order.
  void RemoveTypes(Section s, const std::vector<uint16_t>& types);
  // Appends a record in presentation format ("a.example. 60 IN A 192.0.2.1").
  Status AddRecord(Section s, const std::string& text);
  // The same record put before the section's others.
  Status PrependRecord(Section s, const std::string& text);
  // Drops every record of the section.
  void ClearSection(Section s);
  // Leaves out records from the end (additional, then authority, then
  // answer) until the packed message fits size bytes; sets the truncation
  // flag when a record was left out.
  void Truncate(size_t size);
  // Renames the first question (name made fully qualified).
  Status SetQuestionName(const std::string& name);

  // The OPT record: whether the message carries one, and removing it.
  bool HasEDNS() const;
  void ClearEDNS();

  // A reply to query: its id and first question, the response flag and
  // the opcode; for standard queries also recursion-desired and
  // checking-disabled.
  void SetReply(const Msg& query);

  ldns_struct_pkt* raw() const { return pkt_; }

 private:
  explicit Msg(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  ldns_struct_rr_list* list(Section s) const;

  ldns_struct_pkt* pkt_;
};

// A random 16-bit query id from the system's cryptographic source.
uint16_t RandomId();

// Whether reply answers the questions of query: the same number, each
// with the same type, class and name (letter case aside).
bool sameQuestion(const Msg& query, const Msg& reply);
// Drops the answer records that belong neither to the name query asks
// nor to a name its CNAME records lead to (a DNAME above such a name
// stays); returns how many were dropped.
size_t keepAskedRecords(Msg& reply, const Msg& query);

// Class IN and type A, CNAME or AAAA.
bool isIPRequest(const Question& q);
// The A and AAAA answer addresses in answer order (IPv4-mapped unmapped).
std::vector<IpAddr> msgToIP(const Msg& msg);
// An empty NOERROR reply to query, authoritative and recursion available.
Msg handleMsgWithEmptyAnswer(const Msg& query);
// "[addresses] TYPE" for the log lines; "[HTTPS summary] HTTPS" for
// HTTPS questions.
std::string msgToLogString(const Msg& msg);

// One SvcParam of an HTTPS or SVCB record; value points into the message.
struct SvcParam {
  uint16_t key = 0;
  std::span<const uint8_t> value;
};
inline constexpr uint16_t SvcParamALPN = 1;
inline constexpr uint16_t SvcParamIPv4Hint = 4;
inline constexpr uint16_t SvcParamECH = 5;
inline constexpr uint16_t SvcParamIPv6Hint = 6;
// The parameters of answer record i when it is an HTTPS record, every
// length checked against its enclosing field; nothing when the record is
// of another type or malformed.
std::optional<std::vector<SvcParam>> httpsParams(const Msg& msg, size_t i);
// The parameters of a whole HTTPS/SVCB rdata (priority, uncompressed
// target name, parameters), every length checked; nothing when malformed.
std::optional<std::vector<SvcParam>> svcParamsOfRdata(std::span<const uint8_t> rdata);
// What the HTTPS answer records offer, for the log lines:
// "alpn:h2,h3;pn:<ECH public name>;ipv4hint;ipv6hint", each part only when
// present; empty when nothing is.
std::string msgToHTTPSRRInfo(const Msg& msg);
// The ECH parameter of the first HTTPS answer record that carries one.
std::optional<std::vector<uint8_t>> msgToECHConfigList(const Msg& msg);

// The smallest TTL of a section (0 when empty).
uint32_t minimalTTL(const Msg& msg, Section s);
// Every TTL set to ttl (the OPT record keeps its fields).
void setMsgTTL(Msg& msg, uint32_t ttl);
// Each section by itself: the lowest TTL becomes left (at least 1), the
// others drop as much; no TTL grows.
void updateMsgTTL(Msg& msg, uint32_t left);

// Adds the EDNS0 client-subnet option; false when the message has one and
// override is off.
bool setEdns0Subnet(Msg& msg, const IpPrefix& prefix, bool override);
// The client-subnet option of the message: (family, source bits, address
// bytes), or nothing.
struct ClientSubnet {
  uint16_t family = 0;
  uint8_t sourceBits = 0;
  uint8_t scopeBits = 0;
  std::vector<uint8_t> address;
};
std::optional<ClientSubnet> edns0Subnet(const Msg& msg);
// How many EDNS options the message carries.
size_t ednsOptionCount(const Msg& msg);

}  // namespace krav::dns
