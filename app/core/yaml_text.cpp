#include "core/yaml_text.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace tarvix::core {

namespace bj = boost::json;

namespace {

// The code point at s[i] (valid UTF-8 assumed: boost::json checked it) and
// its length in bytes.
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> std::uint32_t {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u;
  };
  if (b < 0x80) return len = 1, b;
  if ((b & 0xE0) == 0xC0) return len = 2, ((b & 0x1Fu) << 6) | cont(1);
  if ((b & 0xF0) == 0xE0) return len = 3, ((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  if ((b & 0xF8) == 0xF0) return len = 4, ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return len = 1, b;  // a stray byte: escaped below as what it is
}

// Characters a YAML reader would not keep as they stand inside quotes:
// C0 and C1 controls, DEL, the Unicode line and paragraph separators (line
// breaks to YAML 1.1 readers) and the byte order mark.
bool needsEscape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

bool hasEscapes(std::string_view s, bool allowLineFeed) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::uint32_t cp = codePointAt(s, i, len);
    if (needsEscape(cp) && !(allowLineFeed && cp == '\n') && !(allowLineFeed && cp == '\t')) return true;
    i += len;
  }
  return false;
}

// A literal block reads back unchanged only when its indentation is
// unambiguous and no line break is lost or added by chomping.
bool literalBlockFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || hasEscapes(s, true)) return false;
  std::string_view body = s;
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
    if (!body.empty() && body.back() == '\n') return false;  // "|" keeps one line break only
  }
  bool seenContent = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    const bool blankLine = line.find_first_not_of(" \t") == std::string_view::npos;
    if (blankLine && !line.empty()) return false;  // spaces alone: readers differ on them
    if (!seenContent && !line.empty()) {
      if (line.front() == ' ' || line.front() == '\t') return false;  // would set the indentation
      seenContent = true;
    }
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return seenContent;
}

void appendLiteral(std::string& out, std::string_view s, int indent) {
  const bool keep = !s.empty() && s.back() == '\n';
  out += keep ? "|" : "|-";
  std::string_view body = keep ? s.substr(0, s.size() - 1) : s;
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    out += '\n';
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string numberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  double d = v.get_double();
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string t = fmt::format("{}", d);
  // Keeps the value a number with a fraction when read back.
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

bool isEmptyCollection(const bj::value& v) {
  return (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty());
}

void writeNode(std::string& out, const bj::value& v, int indent, bool inline_);

// What follows "key:" or "-": a scalar on the same line, a collection on
// the lines below (a list element's map starts on the hyphen's line).
void writeAfter(std::string& out, const bj::value& v, int indent, bool afterHyphen) {
  if (isEmptyCollection(v)) {
    out += v.is_object() ? " {}\n" : " []\n";
  } else if (v.is_object() || v.is_array()) {
    if (afterHyphen) {
      out += ' ';
      writeNode(out, v, indent, true);
    } else {
      out += '\n';
      writeNode(out, v, indent, false);
    }
  } else {
    out += ' ';
    if (v.is_string() && literalBlockFits(v.get_string())) {
      appendLiteral(out, v.get_string(), indent);
      out += '\n';
      return;
    }
    writeNode(out, v, indent, true);
  }
}

std::string keyText(std::string_view k) { return isPlainYamlKey(k) ? std::string(k) : quoteYamlText(k); }

// YAML allows an implicit key of at most 1024 characters; longer ones are
// written as explicit keys ("? key" with ": value" below).
constexpr std::size_t kImplicitKeyLimit = 1000;

// `inline_`: the first line continues the current one (after "- ").
void writeNode(std::string& out, const bj::value& v, int indent, bool inline_) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  switch (v.kind()) {
    case bj::kind::object: {
      bool first = true;
      for (const auto& e : v.get_object()) {
        if (!(first && inline_)) out += pad;
        first = false;
        const std::string k = keyText(e.key());
        if (k.size() > kImplicitKeyLimit) {
          out += "? ";
          out += k;
          out += '\n';
          out += pad;
        } else {
          out += k;
        }
        out += ':';
        writeAfter(out, e.value(), indent + 2, false);
      }
      return;
    }
    case bj::kind::array: {
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!(first && inline_)) out += pad;
        first = false;
        out += '-';
        writeAfter(out, e, indent + 2, true);
      }
      return;
    }
    case bj::kind::null: out += "null\n"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true\n" : "false\n"; return;
    case bj::kind::string: appendQuotedYaml(out, v.get_string()); out += '\n'; return;
    default: out += numberText(v); out += '\n'; return;
  }
}

}  // namespace

void appendQuotedYaml(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of printable ASCII that needs no escape goes in whole.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    std::size_t len = 1;
    std::uint32_t cp = codePointAt(s, i, len);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (needsEscape(cp)) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string quoteYamlText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuotedYaml(out, s);
  return out;
}

bool isPlainYamlKey(std::string_view k) {
  if (k.empty()) return false;
  static constexpr std::string_view kReserved[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "~"};
  std::string low(k);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto r : kReserved)
    if (low == r) return false;
  const auto first = static_cast<unsigned char>(k.front());
  // A leading digit may read as a number; "." and "-" may start one too.
  if (!(std::isalpha(first) || first == '_' || first == '/')) return false;
  for (unsigned char c : k)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  return true;
}

std::string encodeYaml(const bj::value& value) {
  if (isEmptyCollection(value)) return value.is_object() ? "{}\n" : "[]\n";
  std::string out;
  if (value.is_string() && literalBlockFits(value.get_string())) {
    appendLiteral(out, value.get_string(), 2);
    out += '\n';
    return out;
  }
  writeNode(out, value, 0, false);
  return out;
}

}  // namespace tarvix::core
