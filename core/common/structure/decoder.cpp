/*
 * Fills option records from document mappings and turns them back into values. Both directions ask
 * a record's describe function for its field list and work through the type-erased operations
 * stored with each field. While decoding, those operations call back into the Decoder for scalar
 * conversions and nested records, handing down a Path that grows by one step per level. Problems
 * of one record are collected, so one bad key does not stop its neighbours from being decoded.
 */
#include "common/structure/structure.hpp"
#include "common/structure/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace krav::structure {

// ---------------------------------------------------------------------------
// Paths

void Path::AppendTo(std::string& out) const {
  // A path is a chain of pointers from the innermost step up to the root. Recursing into the
  // parent before appending puts the outermost key first. Parents and map keys are not copied, so
  // they must outlive the path.
  switch (step_) {
    case Step::Root: return;
    case Step::Field:
      parent_->AppendTo(out);
      // No dot at the very start: "dns" under the root stays "dns", and "fallback-filter" below it
      // gives "dns.fallback-filter".
      if (!out.empty()) out += '.';
      out.append(field_);
      return;
    case Step::Index:
      parent_->AppendTo(out);
      out += fmt::format("[{}]", index_);
      return;
    case Step::Key:
      parent_->AppendTo(out);
      out += '[';
      out += KeyText(*key_);
      out += ']';
      return;
  }
}

std::string Path::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

// ---------------------------------------------------------------------------
// Field lists

namespace {

// Without a comma find gives npos, and substr then keeps the whole tag.
std::string_view KeyPart(std::string_view tag) { return tag.substr(0, tag.find(',')); }

// The options after the key.
std::vector<std::string_view> OptionParts(std::string_view tag) {
  // Pieces view the tag: "alpn,omitempty" gives {"omitempty"}, "alpn" gives an empty list.
  std::vector<std::string_view> out;
  size_t comma = tag.find(',');
  while (comma != std::string_view::npos) {
    const size_t next = tag.find(',', comma + 1);
    out.push_back(tag.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1));
    comma = next;
  }
  return out;
}

}  // namespace

FieldInfo& FieldInfo::as(std::string_view tagName, std::string_view tag) {
  // Refers to the field by index because items_ may move its elements as later fields are added.
  // Both texts are kept as views and must outlive the field list, as string literals do.
  owner_->overrides_.push_back({index_, tagName, tag});
  return *this;
}

std::string_view FieldInfo::TagFor(std::string_view tagName) const noexcept {
  // The loop does not stop at a match, so the last override for a tag name wins; with none, the
  // field's first tag text applies.
  std::string_view tag = tag_;
  for (const auto& o : owner_->overrides_)
    if (o.field == index_ && o.tagName == tagName) tag = o.tag;
  return tag;
}

FieldInfo& Fields::Add(std::string_view tag, bool embedded, void* target, const FieldOps* ops) {
  // The returned reference holds only until the next Add, which may reallocate items_, so as() and
  // named() have to be chained directly onto the call that lists the field.
  FieldInfo& field = items_.emplace_back();
  // Fields can be neither copied nor moved, which keeps this back pointer valid.
  field.owner_ = this;
  field.index_ = items_.size() - 1;
  field.tag_ = tag;
  field.name_ = KeyPart(tag);
  field.embedded_ = embedded;
  field.target_ = target;
  field.ops_ = ops;
  return field;
}

// ---------------------------------------------------------------------------
// Settings and decoders

std::string KeyReplacer::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : pairs_) {
      // At each position the first matching pair wins, and its output is not scanned again. An
      // empty search text is skipped because it would match everywhere without advancing i, and
      // the loop would never end.
      if (!from.empty() && text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

const KeyReplacer& dashKeyRewrite() {
  // Built on first use and kept for the whole run, since the decoders below hold a plain pointer
  // to it.
  static const KeyReplacer replacer(std::vector<std::pair<std::string, std::string>>{{"_", "-"}});
  return replacer;
}

const Decoder& ProxyDecoder() {
  // The two trailing false values are exactKeys and optionalKeys: keys may differ in letter case,
  // and a field without "omitempty" must be present.
  static const Decoder d(DecodeSettings{"proxy", true, &dashKeyRewrite(), false, false});
  return d;
}
const Decoder& GroupDecoder() {
  // With no key rewrite, "_" and "-" stay different characters here.
  static const Decoder d(DecodeSettings{"group", true, nullptr, false, false});
  return d;
}
const Decoder& ProviderDecoder() {
  static const Decoder d(DecodeSettings{"provider", true, nullptr, false, false});
  return d;
}
const Decoder& InboundDecoder() {
  static const Decoder d(DecodeSettings{"inbound", true, &dashKeyRewrite(), false, false});
  return d;
}
const Decoder& ObfsDecoder() {
  static const Decoder d(DecodeSettings{"obfs", true, nullptr, false, false});
  return d;
}

Error JoinErrors(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  // Only the texts survive; the causes behind the single errors are not carried over.
  return Error::New(std::move(out));
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

Error Unconvertible(const Path& path, std::string_view type, const Value& src) {
  return errorf("'{}' expected type '{}', got unconvertible type '{}'", path.String(), type,
                TypeName(src.type()));
}

Error NumberParseFailed(const Path& path, const Error& why) {
  return errorf("cannot parse '{}' as int: {}", path.String(), why);
}

}  // namespace

Result<bool> Decoder::ToBool(const Path& path, const Value& src) const {
  switch (src.type()) {
    case Type::Bool: return src.AsBool();
    case Type::Int:
      if (settings_.looseTypes) return src.AsInt() != 0;
      break;
    case Type::Uint:
      if (settings_.looseTypes) return src.AsUint() != 0;
      break;
    // Text is refused even in loose mode, so "true" in quotes does not convert.
    default: break;
  }
  return Unconvertible(path, "bool", src);
}

Result<int64_t> Decoder::ToSigned(const Path& path, const Value& src, std::string_view type, int bits) const {
  switch (src.type()) {
    case Type::Int: return src.AsInt();
    case Type::Uint:
      if (settings_.looseTypes) return static_cast<int64_t>(src.AsUint());
      break;
    case Type::Float:
      if (settings_.looseTypes) return text::RealToSigned(src.AsFloat());
      break;
    case Type::String:
      if (settings_.looseTypes) {
        // The field's width goes to the parser, so the limit for text follows the target type.
        auto n = text::ParseSigned(src.AsString(), bits);
        if (!n) return NumberParseFailed(path, n.error());
        return *n;
      }
      break;
    default: break;
  }
  return Unconvertible(path, type, src);
}

Result<uint64_t> Decoder::ToUnsigned(const Path& path, const Value& src, std::string_view type, int bits) const {
  switch (src.type()) {
    case Type::Uint: return src.AsUint();
    case Type::Int:
      if (settings_.looseTypes) return static_cast<uint64_t>(src.AsInt());
      break;
    case Type::Float:
      if (settings_.looseTypes) return text::RealToUnsigned(src.AsFloat());
      break;
    case Type::String:
      if (settings_.looseTypes) {
        auto n = text::ParseUnsigned(src.AsString(), bits);
        if (!n) return NumberParseFailed(path, n.error());
        return *n;
      }
      break;
    default: break;
  }
  return Unconvertible(path, type, src);
}

Result<double> Decoder::ToReal(const Path& path, const Value& src, std::string_view type, int bits) const {
  switch (src.type()) {
    case Type::Float: return src.AsFloat();
    // Unsigned integers are accepted even in strict mode, while signed ones need loose mode.
    case Type::Uint: return static_cast<double>(src.AsUint());
    case Type::Int:
      if (settings_.looseTypes) return static_cast<double>(src.AsInt());
      break;
    case Type::String:
      if (settings_.looseTypes) {
        auto r = text::ParseReal(src.AsString(), bits);
        if (!r) return NumberParseFailed(path, r.error());
        return *r;
      }
      break;
    default: break;
  }
  return Unconvertible(path, type, src);
}

Result<std::string> Decoder::ToText(const Path& path, const Value& src) const {
  switch (src.type()) {
    case Type::String: return src.AsString();
    case Type::Int:
      if (settings_.looseTypes) return fmt::format("{}", src.AsInt());
      break;
    case Type::Uint:
      if (settings_.looseTypes) return fmt::format("{}", src.AsUint());
      break;
    case Type::Float:
      if (settings_.looseTypes) return text::FormatRealE(src.AsFloat());
      break;
    // Booleans, lists and maps have no text form here, not even in loose mode. Types that parse
    // themselves from text take their input through this method too.
    default: break;
  }
  return Unconvertible(path, "string", src);
}

Result<std::vector<uint8_t>> Decoder::ToBytes(const Path& path, const std::string& base64) const {
  // DecodeList comes here when a byte vector is given as text; a list of numbers is decoded
  // element by element instead.
  auto bytes = text::DecodeBase64(base64);
  if (!bytes) return wrapf(bytes.error(), "try decode '{}' by base64 error: {}", path.String(), bytes.error());
  return std::move(*bytes);
}

Error Decoder::ParseFailed(const Path& path, std::string_view type, const Error& why) const {
  // Wraps the parser's error besides quoting it, so callers can still reach the cause.
  return Error::Wrap(why, fmt::format("cannot parse '{}' as {}: {}", path.String(), type, why));
}

Error Decoder::NotAMap(const Path& path, const Value& src) const {
  return errorf("'{}' expected a map, got '{}'", path.String(), TypeName(src.type()));
}

Error Decoder::NotAList(const Path& path) const { return errorf("'{}' is not a slice", path.String()); }

Error Decoder::NullElement(const Path& path) const { return errorf("'{}' can not be null", path.String()); }

Error Decoder::NullEntry(const Path& path) const { return errorf("filed {} invalid", path.String()); }

// ---------------------------------------------------------------------------
// Records

Error Decoder::DecodeRecord(const Path& path, const Value& src, void* record,
                            void (*describe)(void*, Fields&)) const {
  // DecodeInto returns early on null, so a null nested record keeps its defaults and does not end
  // in this error.
  const Map* m = src.IfMap();
  if (!m) return NotAMap(path, src);
  return DecodeRecordMap(path, *m, record, describe);
}

Error Decoder::DecodeRecordMap(const Path& path, const Map& src, void* record,
                               void (*describe)(void*, Fields&)) const {
  std::vector<std::string> problems;
  // A record with one problem returns that error itself, so its cause (a
  // parser's own error) stays reachable.
  Error firstFieldError;

  // Field walk: squashed records are matched at this level, after the
  // fields of the record that holds them.
  std::deque<Fields> queue;
  // A deque, because appending leaves references to its elements valid: the loop below adds lists
  // while iterating over one of them, and plain and remain point into them until the end.
  describe(record, queue.emplace_back());
  std::vector<const FieldInfo*> plain;
  const FieldInfo* remain = nullptr;
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    for (const FieldInfo& field : queue[qi].Items()) {
      const std::string_view tag = field.TagFor(settings_.tag);
      std::string_view option;
      // The first of the two options found decides; a later one in the same tag is ignored.
      for (std::string_view o : OptionParts(tag)) {
        if (o == "squash" || o == "remain") {
          option = o;
          break;
        }
      }
      void* inner = field.Ops().record(field.Target());
      const bool squash = (field.Embedded() && inner) || option == "squash";
      if (squash) {
        // An optional record that is not set gives no inner record, so squashing it by tag is
        // reported rather than creating it.
        if (!inner) {
          problems.push_back(fmt::format("{}: unsupported type for squash: {}", field.Name(), field.Ops().kind));
          continue;
        }
        field.Ops().describe(inner, queue.emplace_back());
        continue;
      }
      // If several fields ask for the rest, the last one walked gets it.
      if (option == "remain") remain = &field;
      else plain.push_back(&field);
    }
  }

  std::vector<char> used(src.size(), 0);
  std::vector<std::string> unset;
  // The source's text keys after rewriting, made on the first miss.
  std::vector<std::string> rewritten;
  bool haveRewritten = false;

  for (const FieldInfo* field : plain) {
    const std::string_view tag = field->TagFor(settings_.tag);
    std::string_view keyPart = KeyPart(tag);
    // A hidden field claims no key, so a source key of that name stays unused and can still reach
    // the remain field.
    if (keyPart == "-") continue;
    bool optional = settings_.optionalKeys;
    for (std::string_view o : OptionParts(tag))
      if (o == "omitempty") optional = true;
    std::string key(keyPart.empty() ? field->Name() : keyPart);

    // src.size() stands for "not found". An exact match is tried first, so a folded match cannot
    // displace it.
    size_t found = src.size();
    for (size_t i = 0; i < src.size(); ++i) {
      if (const std::string* s = src[i].key.IfString(); s && *s == key) {
        found = i;
        break;
      }
    }
    if (found == src.size() && !settings_.exactKeys) {
      // Both sides are rewritten before comparing: with the dash rewrite, source key
      // "Skip_Cert_Verify" becomes "Skip-Cert-Verify" and folds to match "skip-cert-verify". Error
      // messages then name the rewritten field key.
      if (settings_.keyRewrite) key = settings_.keyRewrite->Replace(key);
      if (!haveRewritten) {
        rewritten.reserve(src.size());
        for (const auto& e : src) {
          const std::string* s = e.key.IfString();
          // An empty placeholder keeps rewritten aligned with src by index; the IsString test
          // below stops it from matching.
          if (!s) rewritten.emplace_back();
          else rewritten.push_back(settings_.keyRewrite ? settings_.keyRewrite->Replace(*s) : *s);
        }
        haveRewritten = true;
      }
      for (size_t i = 0; i < src.size(); ++i) {
        if (src[i].key.IsString() && text::EqualFold(rewritten[i], key)) {
          found = i;
          break;
        }
      }
    }
    if (found == src.size()) {
      // The target is left untouched, so a default set before decoding stays, whether or not the
      // missing key is reported.
      if (!optional) unset.push_back(std::move(key));
      continue;
    }
    // Marked before decoding, so a key whose value fails does not also land in the remain field. A
    // null value counts as present too, though DecodeInto then changes nothing.
    used[found] = 1;
    const Path at = Path::Field(path, key);
    if (Error e = field->Ops().decode(*this, at, src[found].value, field->Target())) {
      problems.push_back(e.Message());
      // Kept only if it is the first problem of all; after a squash problem the size is already 2
      // or more.
      if (problems.size() == 1) firstFieldError = e;
    }
  }

  if (remain) {
    Map rest;
    for (size_t i = 0; i < src.size(); ++i)
      if (!used[i]) rest.Append(src[i].key, src[i].value);
    // With nothing left over, the remain field keeps its earlier content. Otherwise it is decoded
    // under the record's own path, as its keys sit at this level.
    if (!rest.empty()) {
      if (Error e = remain->Ops().decode(*this, path, Value(std::move(rest)), remain->Target()))
        problems.push_back(e.Message());
    }
  }

  if (!unset.empty()) {
    // Sorted so that the message does not depend on the order of the fields.
    std::sort(unset.begin(), unset.end());
    std::string names;
    for (size_t i = 0; i < unset.size(); ++i) {
      if (i) names += ", ";
      names += unset[i];
    }
    problems.push_back(fmt::format("'{}' has unset fields: {}", path.String(), names));
  }

  // A single problem that came from a matched field is returned as it was. A lone squash, remain
  // or unset problem exists only as text and goes through JoinErrors.
  if (problems.size() == 1 && firstFieldError) return firstFieldError;
  if (!problems.empty()) return JoinErrors(problems);
  return {};
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

void EncodeFieldsInto(std::string_view tag, void* record, void (*describe)(void*, Fields&), Map& out) {
  Fields fields;
  // The field list takes mutable targets, but encoding only reads through them.
  describe(record, fields);
  for (const FieldInfo& field : fields.Items()) {
    const std::string_view t = field.TagFor(tag);
    const std::string_view keyPart = KeyPart(t);
    if (keyPart == "-") continue;
    bool omitEmpty = false, squash = false, remain = false;
    for (std::string_view o : OptionParts(t)) {
      if (o == "omitempty") omitEmpty = true;
      if (o == "squash") squash = true;
      if (o == "remain") remain = true;
    }
    void* inner = field.Ops().record(field.Target());
    if ((field.Embedded() && inner) || squash) {
      // Recursion writes the inner fields into the same map at the holder's position, whereas
      // decoding queues them after the holder's own fields. An unset optional record is skipped
      // without an error.
      if (inner) EncodeFieldsInto(tag, inner, field.Ops().describe, out);
      continue;
    }
    // Tested before encoding, so an empty field leaves no key at all; without "omitempty" it is
    // written with its empty value.
    if (omitEmpty && field.Ops().empty(field.Target())) continue;
    Value v = field.Ops().encode(tag, field.Target());
    // Spreads the collected keys back onto this level, the reverse of what decoding gathered. A
    // remain field that does not encode to a map falls through and is stored under its own key.
    if (remain && v.IsMap()) {
      for (auto& e : v.AsMap()) out.Set(e.key, e.value);
      continue;
    }
    out.Set(Value(std::string(keyPart.empty() ? field.Name() : keyPart)), std::move(v));
  }
}

}  // namespace

Value EncodeRecord(std::string_view tag, void* record, void (*describe)(void*, Fields&)) {
  Map out;
  EncodeFieldsInto(tag, record, describe, out);
  return Value(std::move(out));
}

Value EncodeBase64(const uint8_t* data, size_t size) { return Value(text::EncodeBase64(data, size)); }

}  // namespace krav::structure
