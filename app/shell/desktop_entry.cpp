/*
 * Keeps a desktop file as a list of raw lines, each tagged with its group and, for key lines, with
 * the parsed key and value. Parsing builds that list, edits replace, insert or erase single
 * entries, and writing joins the raw texts again, so untouched lines never pass through a
 * formatter. Values are stored still escaped, and the free functions convert them. For a lone
 * program path, execArguments() undoes what execLine() did, in reverse order.
 */
#include "shell/desktop_entry.hpp"

namespace tarvix::shell {

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

DesktopFile DesktopFile::parse(std::string_view text) {
  DesktopFile f;
  std::string group;
  std::size_t start = 0;
  // A final newline adds no extra line: "a\n" gives one entry. text() ends every line with a
  // newline, even if the last one came without it.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    Line line{std::string(raw), {}, {}, {}};
    std::string_view t = trimmed(raw);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      group = std::string(t.substr(1, t.size() - 2));
    } else if (!t.empty() && t.front() != '#') {
      // A line with no "=", or with "=" first, keeps an empty key and survives only as text. The
      // first "=" splits, so a value may contain more.
      if (auto eq = t.find('='); eq != std::string_view::npos && eq > 0) {
        line.key = std::string(trimmed(t.substr(0, eq)));
        line.value = std::string(trimmed(t.substr(eq + 1)));
      }
    }
    line.group = group;
    f.lines_.push_back(std::move(line));
  }
  return f;
}

std::string DesktopFile::text() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l.text;
    out += '\n';
  }
  return out;
}

std::optional<std::string> DesktopFile::value(std::string_view group, std::string_view key) const {
  for (const auto& l : lines_)
    if (!l.key.empty() && l.group == group && l.key == key) return l.value;
  return std::nullopt;
}

bool DesktopFile::hasGroup(std::string_view group) const {
  for (const auto& l : lines_)
    if (l.key.empty() && l.group == group && !l.text.empty() && trimmed(l.text).front() == '[') return true;
  return false;
}

void DesktopFile::set(std::string_view group, std::string_view key, std::string_view value) {
  // The value is written as given, so any escaping is the caller's job.
  Line next{std::string(key) + "=" + std::string(value), std::string(group), std::string(key), std::string(value)};
  for (auto& l : lines_)
    if (!l.key.empty() && l.group == group && l.key == key) {
      l = std::move(next);
      return;
    }
  if (!hasGroup(group)) {
    if (!lines_.empty() && !trimmed(lines_.back().text).empty()) lines_.push_back({"", lines_.back().group, {}, {}});
    lines_.push_back({"[" + std::string(group) + "]", std::string(group), {}, {}});
    lines_.push_back(std::move(next));
    return;
  }
  // After the group's last key line (blank lines and comments after it stay
  // below).
  std::size_t at = lines_.size();
  // With a header, a Name line, a blank and a comment, the new key lands right after Name; in a
  // group without keys it lands below the header.
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].group == group && (!lines_[i].key.empty() || trimmed(lines_[i].text).starts_with("[")))
      at = i + 1;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(next));
}

void DesktopFile::remove(std::string_view group, std::string_view key) {
  // Duplicates go too, or value() would find the next one.
  std::erase_if(lines_, [&](const Line& l) { return !l.key.empty() && l.group == group && l.key == key; });
}

std::string execLine(std::string_view program, std::string_view fieldCode) {
  // The quoting rule: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  // For /a$b the quoting gives "/a\$b" and the second pass "/a\\$b"; a backslash in the path ends
  // up as four.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the string rule of every value: a backslash is written twice.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  // The field code stays outside the quotes and its "%" is not doubled, so it remains a field
  // code.
  if (!fieldCode.empty()) {
    out += ' ';
    out += fieldCode;
  }
  return out;
}

std::string unescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
  // String escapes come off first, because the quoting was applied beneath them.
  std::string s = unescapeValue(exec);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    std::string arg;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '`' || s[i] == '$' || s[i] == '\\')) c = s[i++];
        else if (c == '%' && i < s.size() && s[i] == '%') ++i;
        arg += c;
      }
      // A closing quote must end the argument: "a"b is rejected, as is a quote left open.
      if (!closed || (i < s.size() && s[i] != ' ')) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ' ') {
        char c = s[i++];
        if (c == '"') return std::nullopt;
        if (c == '%' && i < s.size() && s[i] == '%') ++i;
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tarvix::shell
