/*
 * Fills the three kinds of rule matcher from text, YAML, inline lists or compressed binary rule
 * sets, and runs their matches. Textual content goes through Reset, one Insert per entry and
 * FinishInsert; binary content is decompressed, its header is checked, and FromMrs installs a
 * ready set without FinishInsert. A bad textual entry is logged and skipped, while a missing YAML
 * header or a damaged container returns an error. Strategies take no lock here, so one must be
 * completely filled before it is shared.
 */
#include "rules/provider/strategy.hpp"

#include "common/log/log.hpp"
#include "common/structure/yaml.hpp"

#include <zstd.h>

#include <array>
#include <istream>
#include <streambuf>

namespace krav::rules::provider {

namespace trie = component::trie;
namespace cidr = component::cidr;

// ---------------------------------------------------------------------------
// Domain strategy

void domainStrategy::Reset() {
  domainTrie_ = std::make_unique<trie::DomainTrie<trie::NoValue>>();
  domainSet_.reset();
  count_ = 0;
}

void domainStrategy::Insert(std::string_view rule) {
  if (!domainTrie_) domainTrie_ = std::make_unique<trie::DomainTrie<trie::NoValue>>();
  if (rule.find('/') != std::string_view::npos || !domainTrie_->Insert(rule).ok()) {
    log::Warnln("invalid domain:[{}]", rule);
    return;
  }
  ++count_;
}

// Turns the trie, which serves only insertion, into the set that Match reads, then frees it. Until
// this has run, inserted domains do not match.
void domainStrategy::FinishInsert() {
  if (domainTrie_) domainSet_ = domainTrie_->NewDomainSet();
  domainTrie_.reset();
}

bool domainStrategy::Match(Metadata& metadata, const RuleMatchHelper&) const {
  if (!domainSet_) return false;
  return domainSet_->Has(metadata.RuleHost());
}

Status domainStrategy::FromMrs(std::istream& in, int64_t count) {
  // Members change only after the whole set has been read, so a failed read leaves them as they
  // were. The count is the one from the file header, not derived from the set.
  auto set = trie::ReadDomainSetBin(in);
  if (!set) return set.error();
  domainTrie_.reset();
  domainSet_ = std::move(*set);
  count_ = count;
  return {};
}

// ---------------------------------------------------------------------------
// IP-CIDR strategy

void ipcidrStrategy::Reset() {
  cidrSet_ = cidr::NewIpCidrSet();
  count_ = 0;
}

void ipcidrStrategy::Insert(std::string_view rule) {
  if (!cidrSet_) cidrSet_ = cidr::NewIpCidrSet();
  if (!cidrSet_->AddIpCidrForString(rule).ok()) {
    log::Warnln("invalid Ipcidr:[{}]", rule);
    return;
  }
  ++count_;
}

// Merging is done in one pass over the whole batch rather than at each insertion.
void ipcidrStrategy::FinishInsert() {
  if (cidrSet_) (void)cidrSet_->Merge();
}

bool ipcidrStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  // Has to come before DstIP is looked at, so that an address resolved now can still match. If it
  // remains invalid, nothing matches.
  if (helper.ResolveIP) helper.ResolveIP();
  if (!cidrSet_ || !metadata.DstIP.IsValid()) return false;
  return cidrSet_->IsContain(metadata.DstIP);
}

Status ipcidrStrategy::FromMrs(std::istream& in, int64_t count) {
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return set.error();
  cidrSet_ = std::move(*set);
  count_ = count;
  return {};
}

// ---------------------------------------------------------------------------
// Classical strategy

void classicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void classicalStrategy::Insert(std::string_view rule) {
  auto line = common::ParseRulePayload(rule, false);
  Error err;
  // These three types are turned away before the parser sees them, so they cannot appear inside a
  // rule set.
  if (line.type == "RULE-SET" || line.type == "SUB-RULE" || line.type == "MATCH") {
    err = errorf("unsupported rule type on classical rule-set: {}", line.type);
  } else if (!parse_) {
    err = errorf("no rule parser");
  } else {
    auto r = parse_(line.type, line.payload, "", line.params, nullptr);
    if (r) {
      rules_.push_back(std::move(*r));
      ++count_;
      return;
    }
    err = r.error();
  }
  log::Warnln("parse classical rule [{}] error: {}", rule, err);
}

// Tries the rules in insertion order and stops at the first hit, so the cost grows with the number
// of rules.
bool classicalStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  for (const auto& r : rules_) {
    if (r->Match(metadata, helper).first) return true;
  }
  return false;
}

// Only the classical strategy needs the parser. A value outside the enumerators gives null, which
// the callers dereference unchecked, so they must pass one of the three.
ruleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain: return std::make_shared<domainStrategy>();
    case RuleBehavior::IPCIDR: return std::make_shared<ipcidrStrategy>();
    case RuleBehavior::Classical: return std::make_shared<classicalStrategy>(parse);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text and YAML content

namespace {

const Error& ErrNoPayload() {
  // Allocated once and never destroyed, so the reference stays valid even during program exit.
  static const Error& e = *new Error(Error::New("file must have a `payload` field"));
  return e;
}

const Error& ErrInvalidFormat() {
  static const Error& e = *new Error(Error::New("invalid format"));
  return e;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Calls f(line) for every line; a line keeps its line feed, the last one
// may have none.
template <class F>
void ForEachLine(std::string_view content, F&& f) {
  while (!content.empty()) {
    size_t lf = content.find('\n');
    size_t end = lf == std::string_view::npos ? content.size() : lf + 1;
    f(content.substr(0, end));
    content.remove_prefix(end);
  }
}

// Converts scalars to text, so an unquoted 443 becomes "443" and true becomes "true". A null list
// element becomes an empty string, which the callers drop; a null in place of the list adds
// nothing, and a nested list or map is an error.
Status AppendTexts(const structure::Value& v, std::vector<std::string>& out) {
  if (v.IsNull()) return {};
  const auto* list = v.IfList();
  if (!list) return errorf("cannot unmarshal into []string");
  for (const auto& e : *list) {
    switch (e.type()) {
      case structure::Type::String: out.push_back(e.AsString()); break;
      case structure::Type::Null: out.emplace_back(); break;
      case structure::Type::Bool: out.emplace_back(e.AsBool() ? "true" : "false"); break;
      case structure::Type::Int: out.push_back(fmt::format("{}", e.AsInt())); break;
      case structure::Type::Uint: out.push_back(fmt::format("{}", e.AsUint())); break;
      case structure::Type::Float: out.push_back(fmt::format("{}", e.AsFloat())); break;
      default: return errorf("cannot unmarshal into []string");
    }
  }
  return {};
}

// The document read into RulePayload; keys present are reported too.
struct DecodedPayload {
  RulePayload payload;
  bool hasKey = false;
  bool listValue = false;
};

Result<DecodedPayload> DecodeRulePayload(std::string_view doc) {
  auto v = structure::ReadYAML(doc);
  if (!v) return v.error();
  DecodedPayload out;
  // An empty document is no error; hasKey stays false and tells the caller that no key was found.
  if (v->IsNull()) return out;
  const auto* map = v->IfMap();
  if (!map) return errorf("cannot unmarshal into RulePayload");
  if (const auto* p = map->Find("payload")) {
    out.hasKey = true;
    out.listValue = out.listValue || p->IsList();
    if (Status s = AppendTexts(*p, out.payload.Payload); !s) return s.error();
  }
  if (const auto* r = map->Find("rules")) {
    out.hasKey = true;
    // A null value passes AppendTexts without being a list; this flag keeps the two apart.
    out.listValue = out.listValue || r->IsList();
    if (Status s = AppendTexts(*r, out.payload.Rules); !s) return s.error();
  }
  return out;
}

size_t Indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// YAML content read line by line against its one-line "payload:" or
// "rules:" header, so that large lists never become one document in memory.
//
// Entries are taken only from the list under a header: a line that starts
// a new key at the header's indentation or less ends that list. Content
// without any header is refused whether or not it ends with a line feed,
// also when it holds nothing but comments or is empty (an error page, a cut
// download), so that it never replaces the rules in force with an empty
// set, as a proxy provider refuses a document without `proxies`.
Status ParseYaml(std::string_view content, ruleStrategy& strategy) {
  std::string header;
  size_t headerIndent = 0;
  bool inSection = false;
  bool headerSeen = false;
  std::string doc;

  // Tests whether a line opens a list by adding a dummy item below it: "payload:" becomes
  // "payload:" followed by "  - ''", which decodes to one empty entry. Letting the YAML reader
  // decide also covers quoted keys and trailing comments.
  auto tryHeader = [&](std::string_view line) {
    doc.assign(line);
    // A header on the last line may lack its line feed, and the dummy item would then join the
    // same line.
    if (doc.empty() || doc.back() != '\n') doc.push_back('\n');
    size_t lineEnd = doc.size();
    doc.append("  - ''");
    if (auto d = DecodeRulePayload(doc); d && (!d->payload.Payload.empty() || !d->payload.Rules.empty())) {
      // Only the part up to lineEnd is kept, without the dummy item.
      header.assign(doc, 0, lineEnd);
      headerIndent = Indent(line);
      inSection = true;
      headerSeen = true;
      return;
    }
    // A whole list on one line ("payload: [a, b]", "payload: []").
    if (auto d = DecodeRulePayload(line); d && d->hasKey && d->listValue) {
      // "payload: []" counts as a header, so a list that is explicitly empty is accepted as an
      // empty rule set.
      headerSeen = true;
      for (const auto& e : d->payload.Payload)
        if (!e.empty()) strategy.Insert(e);
      for (const auto& e : d->payload.Rules)
        if (!e.empty()) strategy.Insert(e);
    }
  };

  ForEachLine(content, [&](std::string_view line) {
    std::string_view trimmed = common::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') return;
    // A dash at the header's own indentation is still an entry, as YAML allows. With "payload:" at
    // column 0, "- a" stays in the list, while "rules:" ends it and is then tested as a header
    // itself.
    if (inSection && trimmed.front() != '-' && Indent(line) <= headerIndent) inSection = false;
    if (!inSection) {
      tryHeader(line);
      return;
    }
    // Each entry is decoded as a tiny document made of header and line, so "payload:" and "  -
    // 'a.com'" give a.com with quoting and comments handled by the YAML reader.
    doc.assign(header);
    doc.append(line);
    auto d = DecodeRulePayload(doc);
    // A line that does not decode is dropped without ending the section, so one malformed entry
    // does not cost the rest.
    if (!d) return;
    const auto& p = d->payload;
    std::string_view entry;
    if (!p.Payload.empty()) {
      entry = p.Payload.front();
    } else if (!p.Rules.empty()) {
      entry = p.Rules.front();
    }
    if (!entry.empty()) strategy.Insert(entry);
  });

  if (!headerSeen) return ErrNoPayload();
  return {};
}

void ParseText(std::string_view content, ruleStrategy& strategy) {
  ForEachLine(content, [&](std::string_view line) {
    std::string_view t = common::TrimSpace(line);
    // Comments are recognised only at the start of a line; a "#" further on stays part of the
    // entry.
    if (t.empty() || StartsWith(t, "#") || StartsWith(t, "//")) return;
    strategy.Insert(t);
  });
}

// ---------------------------------------------------------------------------
// MRS content

// An input stream buffer over one Zstandard stream held in memory; memory
// use stays at one window however large the decompressed content is.
class ZstdReadBuf final : public std::streambuf {
 public:
  // A constructor failure is kept in err_, which has to be checked before reading.
  explicit ZstdReadBuf(std::string_view src) : src_(src), ds_(ZSTD_createDStream()) {
    if (!ds_) {
      err_ = errorf("zstd: out of memory");
      return;
    }
    size_t r = ZSTD_initDStream(ds_);
    if (ZSTD_isError(r)) err_ = errorf("zstd: {}", ZSTD_getErrorName(r));
  }
  ~ZstdReadBuf() override {
    if (ds_) ZSTD_freeDStream(ds_);
  }
  ZstdReadBuf(const ZstdReadBuf&) = delete;
  ZstdReadBuf& operator=(const ZstdReadBuf&) = delete;

  // The decompressor's failure, if any; it takes precedence over the
  // short-read errors of the readers above.
  const Error& Err() const { return err_; }

 protected:
  // Refills the buffer with the next decompressed block. It loops because a call may consume input
  // without producing output, and an empty buffer must not be returned as data.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (err_) return traits_type::eof();
    while (true) {
      ZSTD_inBuffer in{src_.data(), src_.size(), pos_};
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      // The input may end only after a complete frame. With input left after a frame, decoding
      // goes on with the next one.
      if (in.pos == in.size && frameDone_) return traits_type::eof();
      size_t r = ZSTD_decompressStream(ds_, &out, &in);
      pos_ = in.pos;
      if (ZSTD_isError(r)) {
        err_ = errorf("zstd: {}", ZSTD_getErrorName(r));
        return traits_type::eof();
      }
      // Zero means that a frame is fully decoded and flushed; other non-error results mean that
      // more is to come.
      frameDone_ = r == 0;
      if (out.pos > 0) {
        setg(out_.data(), out_.data(), out_.data() + out.pos);
        return traits_type::to_int_type(*gptr());
      }
      // No output and no input left in mid-frame means truncated content. Data decoded before the
      // cut has already been delivered by then, and the error shows up on the following call.
      if (pos_ == src_.size()) {
        if (!frameDone_) err_ = errorf("zstd: unexpected EOF");
        return traits_type::eof();
      }
    }
  }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  ZSTD_DStream* ds_;
  bool frameDone_ = false;
  Error err_;
  std::array<char, 64 * 1024> out_{};
};

// Exactly n bytes; "EOF" when none came, "unexpected EOF" after a part.
Status ReadFull(std::istream& in, char* p, size_t n) {
  in.read(p, static_cast<std::streamsize>(n));
  auto got = static_cast<size_t>(in.gcount());
  if (got == n) return {};
  if (got == 0) return ErrEof();
  return errorf("unexpected EOF");
}

Result<int64_t> ReadInt64BE(std::istream& in) {
  std::array<char, 8> b{};
  if (Status s = ReadFull(in, b.data(), b.size()); !s) return s.error();
  uint64_t v = 0;
  // Most significant byte first: 0 0 0 0 0 0 1 2 gives 258. The cast to uint8_t is needed where
  // char is signed, as 0x80 would otherwise be sign-extended and overwrite the higher bits.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

// Reads the decompressed layout in order: 4 magic bytes, 1 behavior byte, an 8-byte count, an
// 8-byte extra length, the extra bytes, then the set. The set therefore starts at byte 21 plus the
// extra length.
Status ReadContainer(std::istream& in, ruleStrategy& strategy, mrsStrategy& mrs) {
  std::array<char, 4> magic{};
  if (Status s = ReadFull(in, magic.data(), magic.size()); !s) return s;
  if (std::string_view(magic.data(), magic.size()) != kMrsMagic) return errorf("invalid MrsMagic bytes");
  char behavior = 0;
  if (Status s = ReadFull(in, &behavior, 1); !s) return s;
  // The file must be of the kind the strategy was made for, or a set of domains could be read as
  // address ranges.
  if (static_cast<uint8_t>(behavior) != static_cast<uint8_t>(strategy.Behavior())) return errorf("invalid behavior");
  auto count = ReadInt64BE(in);
  if (!count) return count.error();
  auto extra = ReadInt64BE(in);
  if (!extra) return extra.error();
  if (*extra < 0) return errorf("length is invalid");
  if (*extra > 0) {
    // Skipped without buffering, so a huge length cannot allocate.
    in.ignore(*extra);
    if (in.gcount() != *extra) return errorf("unexpected EOF");
  }
  return mrs.FromMrs(in, *count);
}

}  // namespace

Status rulesMrsParse(std::string_view content, ruleStrategy& strategy) {
  // Only strategies that implement mrsStrategy can take binary content.
  auto* mrs = dynamic_cast<mrsStrategy*>(&strategy);
  if (!mrs) return ErrInvalidFormat();
  ZstdReadBuf buf(content);
  if (buf.Err()) return buf.Err();
  std::istream in(&buf);
  Status s = ReadContainer(in, strategy, *mrs);
  // Checked before the reader's own status, because a decompression failure looks like a mere
  // short read to ReadContainer.
  if (buf.Err()) return buf.Err();
  return s;
}

Status rulesParse(std::string_view content, ruleStrategy& strategy, RuleFormat format) {
  // Old content is gone from here on, also when parsing then fails, so a strategy in use must not
  // be passed in.
  strategy.Reset();
  switch (format) {
    case RuleFormat::MrsRule: return rulesMrsParse(content, strategy);
    case RuleFormat::TextRule: ParseText(content, strategy); break;
    case RuleFormat::YamlRule:
      if (Status s = ParseYaml(content, strategy); !s) return s;
      break;
    default: return ErrInvalidFormat();
  }
  strategy.FinishInsert();
  return {};
}

// Has no status to return: empty entries are skipped here, and bad ones are logged by Insert.
void rulesParseInline(const std::vector<std::string>& payload, ruleStrategy& strategy) {
  strategy.Reset();
  for (const auto& e : payload)
    if (!e.empty()) strategy.Insert(e);
  strategy.FinishInsert();
}

}  // namespace krav::rules::provider
