/*
 * Turns YAML text into a Value tree and a Value tree back into YAML text. For reading, yaml-cpp's
 * parser sends events to Builder, which keeps a stack of open lists and maps and hands each
 * finished node to its parent through Put; the root ends up in result_ and is taken once parsing
 * has succeeded. Plain scalars get their kind from ResolvePlainScalar, and the writer asks the
 * same function which texts need quotes, so the two directions agree. Failures inside the handler
 * travel as ReadFailure exceptions and become Errors in ReadYAML.
 */
#include "common/structure/yaml.hpp"

#include "common/structure/text.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>

namespace krav::structure {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatSyntax(std::string_view s) {
  // One index walks the text and must end at its size, so trailing characters fail. "1." and ".5"
  // pass, while "." has no digit and "1e" has no exponent digits.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// A real of FloatSyntax; nothing when out of range.
bool ParseFloatSyntax(std::string_view s, double* out) {
  // The sign is taken off by hand because std::from_chars does not accept a leading plus. Negating
  // afterwards also keeps the sign of "-0.0".
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // On failure *out is left untouched, so a caller must check the result before using it.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || std::isinf(d)) return false;
  *out = negative ? -d : d;
  return true;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Thrown inside the event handler to stop the parser.
struct ReadFailure {
  // Not derived from std::exception, so ReadYAML needs a catch clause of its own for it. The mark
  // carries the position for the error's line number.
  std::string message;
  YAML::Mark mark;
};

// A read-only stream over the caller's text without copying it, so the text must outlive the
// buffer. The const_cast is there because setg takes char*; only the read area is set.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// Alias copies allowed: a floor plus a multiple of the document's own size.
constexpr size_t kAliasFloor = 200000;
// Counted against the events seen so far: after 1,000 events the limit is 200,000 + 10 * 1,000 =
// 210,000 nodes.
constexpr size_t kAliasRatio = 10;

// Builds one document's Value from parser events. Each start event pushes a Frame, each end event
// pops it and passes the finished container to Put, so the top of stack_ is the innermost open
// container.
class Builder final : public YAML::EventHandler {
 public:
  // Moves the result out, so it is meant to be called once, after the parser has returned without
  // throwing.
  Value Take() { return std::move(result_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    ++events_;
    Put(Value(), anchor, 1, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    ++events_;
    auto it = anchors_.find(anchor);
    // Put records an anchor only when its node is complete, so an alias inside its own anchor, as
    // in "&a [*a]", ends here too.
    if (it == anchors_.end()) throw ReadFailure{"unknown anchor referenced", mark};
    Charge(it->second.nodes, mark);
    // The anchor's full node count is passed on to the parent, so aliases of containers that hold
    // aliases grow in cost as their expanded size does.
    Put(it->second.value, 0, it->second.nodes, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    ++events_;
    bool mergeKey = false;
    Value v;
    // yaml-cpp gives "?" to untagged plain scalars and "!" to quoted and block ones, so only an
    // unquoted << acts as a merge key.
    if (tag == "?") {
      v = ResolvePlainScalar(value);
      mergeKey = value == "<<";
    } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      v = Value(value);
    } else if (tag == "tag:yaml.org,2002:int") {
      const text::IntLiteral lit = text::ParseIntLiteral(value, true);
      if (lit.error != text::NumError::None) throw ReadFailure{fmt::format("cannot decode !!int `{}`", value), mark};
      if (lit.negative) {
        if (lit.magnitude > (uint64_t{1} << 63)) throw ReadFailure{fmt::format("cannot decode !!int `{}`", value), mark};
        // Subtracting in unsigned arithmetic avoids signed overflow: magnitude 5 wraps to 2^64 -
        // 5, which converts to -5, and 2^63 becomes the smallest int64_t.
        v = Value(static_cast<int64_t>(uint64_t{0} - lit.magnitude));
      } else if (lit.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        v = Value(static_cast<int64_t>(lit.magnitude));
      } else {
        v = Value(lit.magnitude);
      }
    } else if (tag == "tag:yaml.org,2002:float") {
      // Resolved as a plain scalar first and then widened, so "!!float 3" gives 3.0, while a word
      // such as "true" is an error.
      Value r = ResolvePlainScalar(value);
      if (r.IsInt()) v = Value(static_cast<double>(r.AsInt()));
      else if (r.IsUint()) v = Value(static_cast<double>(r.AsUint()));
      else if (r.IsFloat()) v = r;
      else throw ReadFailure{fmt::format("cannot decode !!float `{}`", value), mark};
    } else if (tag == "tag:yaml.org,2002:bool") {
      Value r = ResolvePlainScalar(value);
      if (!r.IsBool()) throw ReadFailure{fmt::format("cannot decode !!bool `{}`", value), mark};
      v = r;
    } else if (tag == "tag:yaml.org,2002:null") {
      v = Value();
    } else if (tag == "tag:yaml.org,2002:binary") {
      // Base64 in a block scalar is usually broken over several lines, so blanks and line breaks
      // are dropped before decoding.
      std::string compact;
      for (char c : value)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
      auto bytes = text::DecodeBase64(compact);
      if (!bytes) throw ReadFailure{fmt::format("!!binary value contains invalid base64 data"), mark};
      v = Value(std::string(bytes->begin(), bytes->end()));
    } else if (tag == "tag:yaml.org,2002:merge") {
      v = Value(value);
      mergeKey = true;
    } else {
      // A scalar with some other tag keeps its text and loses the tag; it is not an error.
      v = Value(value);
    }
    Put(std::move(v), anchor, 1, mergeKey);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    ++events_;
    Frame& f = stack_.emplace_back();
    f.isMap = false;
    f.anchor = anchor;
    f.mark = mark;
  }

  void OnSequenceEnd() override {
    // The frame leaves the stack before Put runs, so that Put sees the parent on top. The added
    // node is the container itself: "[a, b]" counts 3.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Put(Value(std::move(f.list)), f.anchor, f.nodes + 1, false);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    ++events_;
    Frame& f = stack_.emplace_back();
    f.isMap = true;
    f.anchor = anchor;
    f.mark = mark;
  }

  void OnMapEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A key still waiting for its value at the end of the map gets null.
    if (f.haveKey) f.entries.push_back({std::move(f.key), Value(), f.keyIsMerge});
    Map m = BuildMap(f);
    Put(Value(std::move(m)), f.anchor, f.nodes + 1, false);
  }

 private:
  struct RawEntry {
    Value key;
    Value value;
    bool merge = false;
  };
  struct Frame {
    bool isMap = false;
    List list;
    std::vector<RawEntry> entries;
    bool haveKey = false;
    bool keyIsMerge = false;
    Value key;
    YAML::anchor_t anchor = 0;
    // Nodes in the finished children, with aliases counted at their expanded size; the container
    // itself is added when it closes.
    size_t nodes = 0;
    YAML::Mark mark;
  };
  struct Anchored {
    Value value;
    size_t nodes = 0;
  };

  void Charge(size_t nodes, const YAML::Mark& mark) {
    copied_ += nodes;
    // The comparison is strict, so reaching the limit exactly still passes.
    if (copied_ > kAliasFloor + kAliasRatio * events_)
      throw ReadFailure{"document contains excessive aliasing", mark};
  }

  void Put(Value v, YAML::anchor_t anchor, size_t nodes, bool mergeKey) {
    if (anchor != 0) {
      // Keeping an anchored value for later counts as a copy too, so anchors nested in one another
      // use up the budget even when no alias refers to them.
      Charge(nodes, stack_.empty() ? YAML::Mark() : stack_.back().mark);
      anchors_[anchor] = Anchored{v, nodes};
    }
    // With no open container the value is the document's root.
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    if (!top.isMap) {
      top.list.push_back(std::move(v));
      return;
    }
    // In a map, values arrive in turn as key and value, and haveKey tells which is due. mergeKey
    // matters only for a key, so a << in value position is ordinary text.
    if (!top.haveKey) {
      top.key = std::move(v);
      top.keyIsMerge = mergeKey;
      top.haveKey = true;
      return;
    }
    top.entries.push_back({std::move(top.key), std::move(v), top.keyIsMerge});
    top.haveKey = false;
    top.keyIsMerge = false;
  }

  // Consumes the frame's entries. For "{<<: [{x: 1}, {x: 2, y: 3}], y: 4}" the mapping's own y is
  // taken first, then x comes from the first source, giving x = 1 and y = 4.
  static Map BuildMap(Frame& f) {
    bool anyMerge = false;
    for (const auto& e : f.entries) anyMerge = anyMerge || e.merge;
    MapBuilder b;
    b.reserve(f.entries.size());
    if (!anyMerge) {
      for (auto& e : f.entries) b.Add(std::move(e.key), std::move(e.value));
      return std::move(b).Build();
    }
    // Keys the mapping sets itself win over merged ones; among merged
    // mappings the first to give a key wins.
    std::unordered_set<std::string> taken;
    // Keys that are not strings are compared one by one with ==, as the set holds only strings.
    std::vector<Value> takenOther;
    const auto isTaken = [&](const Value& k) {
      if (const std::string* s = k.IfString()) return taken.count(*s) > 0;
      for (const auto& o : takenOther)
        if (o == k) return true;
      return false;
    };
    const auto take = [&](const Value& k) {
      if (const std::string* s = k.IfString()) taken.insert(*s);
      else takenOther.push_back(k);
    };
    // All own keys must be marked before any merge is expanded, because a << may stand ahead of
    // the key that overrides it.
    for (const auto& e : f.entries)
      if (!e.merge) take(e.key);
    for (auto& e : f.entries) {
      if (!e.merge) {
        b.Add(std::move(e.key), std::move(e.value));
        continue;
      }
      // The pointers refer into e.value, which stays in f.entries and is not moved from while they
      // are used.
      std::vector<const Map*> sources;
      if (const Map* m = e.value.IfMap()) {
        sources.push_back(m);
      } else if (const List* l = e.value.IfList()) {
        for (const auto& item : *l) {
          const Map* m = item.IfMap();
          if (!m) throw ReadFailure{"map merge requires map or sequence of maps as the value", f.mark};
          sources.push_back(m);
        }
      } else {
        throw ReadFailure{"map merge requires map or sequence of maps as the value", f.mark};
      }
      for (const Map* m : sources) {
        for (const auto& me : *m) {
          if (isTaken(me.key)) continue;
          take(me.key);
          b.Add(me.key, me.value);
        }
      }
    }
    return std::move(b).Build();
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Value result_;
  size_t events_ = 0;
  size_t copied_ = 0;
};

Error YamlError(const YAML::Mark& mark, const std::string& message) {
  // Marks count lines from zero, hence the 1 added below; a null mark has no position, so the line
  // is left out.
  if (mark.is_null()) return errorf("yaml: {}", message);
  return errorf("yaml: line {}: {}", mark.line + 1, message);
}

bool NeedsQuotes(const std::string& s) {
  // ResolvePlainScalar calls << a string, but written plain as a key it would read back as a
  // merge.
  if (s == "<<") return true;
  return !ResolvePlainScalar(s).IsString();
}

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Type::Null: out << YAML::Null; break;
    case Type::Bool: out << v.AsBool(); break;
    case Type::Int: out << v.AsInt(); break;
    case Type::Uint: out << v.AsUint(); break;
    case Type::Float: {
      std::string text = text::FormatReal(v.AsFloat());
      // A whole number such as 3 would read back as an integer, so it is written "3.0". Texts that
      // already hold a point, an e or an n are left alone.
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      out << text;
      break;
    }
    case Type::String:
      if (NeedsQuotes(v.AsString())) out << YAML::DoubleQuoted << v.AsString();
      else out << v.AsString();
      break;
    case Type::List:
      out << YAML::BeginSeq;
      for (const auto& e : v.AsList()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Type::Map:
      out << YAML::BeginMap;
      for (const auto& e : v.AsMap()) {
        out << YAML::Key;
        // Keys go through the same path as values, so a string key such as "123" is quoted and
        // stays a string.
        Emit(out, e.key);
        out << YAML::Value;
        Emit(out, e.value);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Value ResolvePlainScalar(std::string_view s) {
  // Also catches the empty text, which makes s[0] below valid.
  if (IsNullText(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  const char c = s[0];
  // Only texts that begin like a number are numbers.
  if (!(IsDigit(c) || c == '+' || c == '-' || c == '.')) return Value(std::string(s));
  // Integers are tried before reals because "12" fits both forms. An integer that does not fit
  // falls through: 18446744073709551616 matches FloatSyntax and becomes a real, while an oversized
  // hexadecimal one fails there and ends as text.
  const text::IntLiteral lit = text::ParseIntLiteral(s, true);
  if (lit.error == text::NumError::None) {
    if (lit.negative) {
      if (lit.magnitude <= (uint64_t{1} << 63)) return Value(static_cast<int64_t>(uint64_t{0} - lit.magnitude));
    } else if (lit.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value(static_cast<int64_t>(lit.magnitude));
    } else {
      return Value(lit.magnitude);
    }
  }
  if (FloatSyntax(s)) {
    double d = 0;
    if (ParseFloatSyntax(s, &d)) return Value(d);
    return Value(std::string(s));
  }
  std::string_view u = s;
  bool negative = false;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
    negative = u[0] == '-';
    u.remove_prefix(1);
  }
  if (u == ".inf" || u == ".Inf" || u == ".INF")
    return Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with the sign still on, unlike infinity, so "-.nan" is text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(std::string(s));
}

Result<Value> ReadYAML(std::string_view text) {
  MemoryBuf buf(text);
  std::istream in(&buf);
  Builder builder;
  try {
    YAML::Parser parser(in);
    // Handles a single document, so later ones in the same text are not built.
    if (!parser.HandleNextDocument(builder)) return Value();
  } catch (const ReadFailure& f) {
    return YamlError(f.mark, f.message);
  } catch (const YAML::Exception& e) {
    // Must stand before the std::exception clause, which would also match and lose the mark.
    return YamlError(e.mark, e.msg);
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on to the caller rather than reported as an error in the
    // document.
    throw;
  } catch (const std::exception& e) {
    return errorf("yaml: {}", e.what());
  }
  return builder.Take();
}

std::string WriteYAML(const Value& v) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  Emit(out, v);
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace krav::structure
