/*
 * Splits a line into coloured spans and packs whatever is still open at its end into one integer.
 * A caller goes through a text from the top, handing the state returned for one line to lexLine
 * for the next, so a changed line can alter the colours of those below it. lineShape then takes
 * the same line with its spans and reduces it to an indentation and the brackets that are code.
 * foldRegions needs the shapes of the whole text, in order, and pairs them by indentation or by
 * bracket. Nothing is remembered between calls except what the caller passes in.
 */
#include "pages/editor/code_lexer.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace tarvix::pages::editor {
namespace {

using View = std::u16string_view;

bool isSpace(char16_t c) { return c == u' ' || c == u'\t'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isHex(char16_t c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
// Every UTF-16 unit from 0x80 up counts as part of a name, both halves of a surrogate pair
// included, so a name with such characters is not cut in the middle.
bool isIdentStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'$' || c >= 0x80;
}
bool isIdentPart(char16_t c) { return isIdentStart(c) || isDigit(c); }

// Empty ranges are dropped here, so callers need not check for them, as when a template literal
// starts with a substitution and has no text before it.
void add(std::vector<Span>& spans, int start, int end, Token token) {
  if (end > start) spans.push_back({start, end - start, token});
}

bool oneOf(View word, std::initializer_list<View> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

int skipSpaces(View line, int pos) {
  while (pos < int(line.size()) && isSpace(line[pos])) ++pos;
  return pos;
}

// ---- YAML ------------------------------------------------------------------
//
// State bits: 0-2 what goes on (plain, block scalar, double- or single-quoted
// string), 3-6 the depth of open flow collections, 7 and up the indentation
// of the line that opened a block scalar, plus one.
enum YamlKind : int { kYamlPlain = 0, kYamlBlock = 1, kYamlDouble = 2, kYamlSingle = 3 };
constexpr int kMaxFlow = 15;
constexpr int kMaxIndent = 1 << 20;

// An indentation of 2 gives 1 | (3 << 7) = 385, from which lexYaml gets back kind 1 and
// indentation 2. The cap keeps the shift well inside an int.
int blockState(int blockIndent) { return kYamlBlock | ((std::min(blockIndent, kMaxIndent) + 1) << 7); }
// The depth has four bits, hence the clamp to 15. A double-quoted string open at depth 2 gives 2 |
// (2 << 3) = 18.
int flowState(int kind, int flow) { return kind | (std::clamp(flow, 0, kMaxFlow) << 3); }

// The end of a quoted scalar that starts at `from` (just after the opening
// quote when `opened`, else at it): the position after the closing quote,
// or -1 when the line ends inside it.
int quotedEnd(View line, int from, char16_t quote) {
  const int n = int(line.size());
  for (int i = from; i < n; ++i) {
    // Backslash escapes exist just in double quotes; in single quotes the character is ordinary
    // text. A backslash at the end of the line moves i past it and the result is -1.
    if (quote == u'"' && line[i] == u'\\') {
      ++i;
    } else if (line[i] == quote) {
      // In 'it''s' the quotes at 3 and 4 are a pair and are stepped over; the one at 6 closes,
      // giving 7.
      if (quote == u'\'' && i + 1 < n && line[i + 1] == u'\'') {
        ++i;  // '' inside single quotes
        continue;
      }
      return i + 1;
    }
  }
  return -1;
}

bool yamlLiteral(View w) {
  return oneOf(w, {u"true", u"True", u"TRUE", u"false", u"False", u"FALSE", u"null", u"Null", u"NULL", u"~",
                   u"yes", u"Yes", u"YES", u"no", u"No", u"NO", u"on", u"On", u"ON", u"off", u"Off", u"OFF"});
}

// The whole text has to fit a number, or the scalar is coloured as a string: "1.2.3" stops at its
// second dot and is refused.
bool yamlNumber(View w) {
  if (w.empty()) return false;
  std::size_t i = 0;
  if (w[0] == u'+' || w[0] == u'-') ++i;
  const View body = w.substr(i);
  if (oneOf(body, {u".inf", u".Inf", u".INF"})) return true;
  if (i == 0 && oneOf(body, {u".nan", u".NaN", u".NAN"})) return true;
  if (body.size() > 2 && body[0] == u'0' && (body[1] == u'x' || body[1] == u'o')) {
    const bool hex = body[1] == u'x';
    return std::all_of(body.begin() + 2, body.end(),
                       [&](char16_t c) { return c == u'_' || (hex ? isHex(c) : (c >= u'0' && c <= u'7')); });
  }
  std::size_t j = 0;
  // One digit on either side of the dot is enough, so ".5" and "5." pass and "." does not. An
  // underscore counts after a digit has been seen: "1_000" is a number, "_1" is not.
  bool digits = false;
  while (j < body.size() && (isDigit(body[j]) || (digits && body[j] == u'_'))) digits = true, ++j;
  if (j < body.size() && body[j] == u'.') {
    ++j;
    while (j < body.size() && (isDigit(body[j]) || (digits && body[j] == u'_'))) digits = true, ++j;
  }
  if (!digits) return false;
  if (j < body.size() && (body[j] == u'e' || body[j] == u'E')) {
    ++j;
    if (j < body.size() && (body[j] == u'+' || body[j] == u'-')) ++j;
    const std::size_t expStart = j;
    while (j < body.size() && isDigit(body[j])) ++j;
    if (j == expStart) return false;
  }
  return j == body.size();
}

Token plainScalarToken(View text) {
  if (yamlLiteral(text)) return Token::literal;
  if (yamlNumber(text)) return Token::number;
  return Token::string;
}

// A mapping key at `pos` in block context: the position after its ':' (the
// key's and the colon's spans added), or -1 when the line has none there.
int yamlBlockKey(View line, int pos, std::vector<Span>& spans) {
  const int n = int(line.size());
  if (pos >= n) return -1;
  const char16_t c = line[pos];
  // A colon ends a key when a blank or the end of the line follows. "a: b" has a key, while
  // "12:30" stays one scalar.
  auto colonAt = [&](int i) { return i < n && line[i] == u':' && (i + 1 == n || isSpace(line[i + 1])); };
  if (c == u'"' || c == u'\'') {
    // Nothing is added to spans until the colon is found, so after -1 yamlValues can lex the same
    // text again without doubling a span.
    const int end = quotedEnd(line, pos + 1, c);
    if (end < 0) return -1;
    const int colon = skipSpaces(line, end);
    if (!colonAt(colon)) return -1;
    add(spans, pos, end, Token::attr);
    add(spans, colon, colon + 1, Token::punctuation);
    return colon + 1;
  }
  // These characters start something other than a plain key. Refusing '#' at pos also means that
  // the look at line[i - 1] below happens for i > pos, never before the start of the line.
  if (View(u"[]{}&*!|>%@`#,").find(c) != View::npos) return -1;
  for (int i = pos; i < n; ++i) {
    // From here on the line is a comment, and a colon inside it makes no key.
    if (line[i] == u'#' && isSpace(line[i - 1])) return -1;
    if (colonAt(i)) {
      int end = i;
      while (end > pos && isSpace(line[end - 1])) --end;
      add(spans, pos, end, Token::attr);
      add(spans, i, i + 1, Token::punctuation);
      return i + 1;
    }
  }
  return -1;
}

// The values after the indicators and the key: scalars, flow collections,
// tags, anchors, aliases, a block scalar's header, a trailing comment.
int yamlValues(View line, int pos, int flow, int indent, std::vector<Span>& spans) {
  const int n = int(line.size());
  // Each turn takes at least one character or leaves the loop. The plain scalar at the bottom
  // relies on the branches above it: they have already taken the indicators at which it would stop
  // without moving.
  while (true) {
    pos = skipSpaces(line, pos);
    if (pos >= n) break;
    const char16_t c = line[pos];
    if (c == u'#' && (pos == 0 || isSpace(line[pos - 1]))) {
      add(spans, pos, n, Token::comment);
      break;
    }
    if (c == u'[' || c == u'{') {
      add(spans, pos, pos + 1, Token::punctuation);
      flow = std::min(flow + 1, kMaxFlow);
      ++pos;
      continue;
    }
    if (flow > 0 && (c == u']' || c == u'}')) {
      add(spans, pos, pos + 1, Token::punctuation);
      --flow;
      ++pos;
      continue;
    }
    // Both kinds of flow key stop before their colon and leave it to this branch.
    if (flow > 0 && (c == u',' || c == u':')) {
      add(spans, pos, pos + 1, Token::punctuation);
      ++pos;
      continue;
    }
    if (flow == 0 && c == u'-' && (pos + 1 == n || isSpace(line[pos + 1]))) {
      // "key: - x" is not YAML, but a nested bullet is: keep it a bullet.
      add(spans, pos, pos + 1, Token::bullet);
      ++pos;
      continue;
    }
    if (c == u'&' || c == u'*' || c == u'!') {
      // Inside a flow collection an indicator ends the name as well: in "[*a, b]" the symbol is
      // "*a", without the comma.
      int end = pos + 1;
      while (end < n && !isSpace(line[end]) && !(flow > 0 && View(u",[]{}").find(line[end]) != View::npos)) ++end;
      add(spans, pos, end, c == u'*' ? Token::symbol : Token::type);
      pos = end;
      continue;
    }
    if (flow == 0 && (c == u'|' || c == u'>')) {
      int end = pos + 1;
      while (end < n && (line[end] == u'+' || line[end] == u'-' || isDigit(line[end]))) ++end;
      const int after = skipSpaces(line, end);
      // The indicator is a header just when nothing but a comment follows, as in "key: |- # note".
      // Otherwise control falls through and the text is read as a plain scalar.
      if (after == n || line[after] == u'#') {
        add(spans, pos, end, Token::meta);
        if (after < n) add(spans, after, n, Token::comment);
        return blockState(indent);
      }
    }
    if (c == u'"' || c == u'\'') {
      const int end = quotedEnd(line, pos + 1, c);
      if (end < 0) {
        add(spans, pos, n, Token::string);
        // The depth goes into the state with the quote kind, so the collection carries on once a
        // later line closes the string.
        return flowState(c == u'"' ? kYamlDouble : kYamlSingle, flow);
      }
      const int colon = skipSpaces(line, end);
      // After a quoted key the colon needs no blank behind it: in {"a":1} the "a" is a key.
      const bool key = flow > 0 && colon < n && line[colon] == u':';
      add(spans, pos, end, key ? Token::attr : Token::string);
      pos = end;
      continue;
    }
    // A plain scalar: to a comment, or in a flow collection to its next
    // indicator.
    int end = pos;
    bool key = false;
    while (end < n) {
      const char16_t d = line[end];
      if (d == u'#' && end > pos && isSpace(line[end - 1])) break;
      if (flow > 0 && (d == u',' || d == u']' || d == u'}')) break;
      // A plain key is stricter than a quoted one: {a: 1} has the key "a", but in {a:1} the text
      // "a:1" is a single scalar.
      if (flow > 0 && d == u':' && (end + 1 == n || isSpace(line[end + 1]) || View(u",[]{}").find(line[end + 1]) != View::npos)) {
        key = true;
        break;
      }
      ++end;
    }
    // Blanks before a comment or an indicator stay out of the span, and are left out before the
    // text is tested as a literal or number.
    int trimmed = end;
    while (trimmed > pos && isSpace(line[trimmed - 1])) --trimmed;
    add(spans, pos, trimmed, key ? Token::attr : plainScalarToken(line.substr(pos, trimmed - pos)));
    pos = end;
  }
  return flowState(kYamlPlain, flow);
}

int lexYaml(View line, int state, std::vector<Span>& spans) {
  const int n = int(line.size());
  const int kind = state & 7;
  int flow = (state >> 3) & kMaxFlow;
  const int blockIndent = (state >> 7) - 1;
  const int indent = skipSpaces(line, 0);

  if (kind == kYamlBlock) {
    // The state is returned untouched, so the indentation of the opening line survives blank
    // lines.
    if (indent == n) return state;  // blank lines belong to the scalar
    // Deeper lines belong to the scalar. After "key: |" at indentation 0, a line indented by 2 is
    // text, and the next one at 0 ends the scalar and is lexed below as ordinary YAML.
    if (indent > blockIndent) {
      add(spans, indent, n, Token::string);
      return state;
    }
    flow = 0;
  } else if (kind == kYamlDouble || kind == kYamlSingle) {
    // The opening quote is on an earlier line, so the search starts at 0. What follows the closing
    // quote goes straight to yamlValues, with no test for a marker or a block key.
    const int end = quotedEnd(line, 0, kind == kYamlDouble ? u'"' : u'\'');
    if (end < 0) {
      add(spans, 0, n, Token::string);
      return state;
    }
    add(spans, 0, end, Token::string);
    return yamlValues(line, end, flow, indent, spans);
  }

  if (indent == n) return flowState(kYamlPlain, flow);
  int pos = indent;
  // Markers, directives and block keys are looked for just outside flow collections; inside one,
  // the line is a continuation of its values.
  if (flow == 0) {
    const View head = line.substr(0, 3);
    // A marker needs column 0 and a blank or the line's end after it, so "---a" is not one. The
    // rest of a marker line is still lexed, as in "--- key: v".
    if (indent == 0 && (head == u"---" || head == u"...") && (n == 3 || isSpace(line[3]))) {
      add(spans, 0, 3, Token::meta);
      pos = 3;
    } else if (indent == 0 && line[0] == u'%') {
      add(spans, 0, n, Token::meta);
      return kStartState;
    }
    // Sequence entries and explicit keys, nested ones too ("- - x").
    while (true) {
      pos = skipSpaces(line, pos);
      if (pos < n && (line[pos] == u'-' || line[pos] == u'?') && (pos + 1 == n || isSpace(line[pos + 1]))) {
        add(spans, pos, pos + 1, Token::bullet);
        ++pos;
        continue;
      }
      break;
    }
    pos = skipSpaces(line, pos);
    // One key is taken per line, after its bullets. In "a: b: c" the key is "a" and "b: c" becomes
    // a string.
    const int afterKey = yamlBlockKey(line, pos, spans);
    if (afterKey >= 0) pos = afterKey;
  }
  return yamlValues(line, pos, flow, indent, spans);
}

// ---- JavaScript ------------------------------------------------------------
//
// State: 0 code, 1 inside a block comment, 2 inside a template literal, 3 and
// 4 a double- or single-quoted string continued by a backslash at the end.
enum JsKind : int { kJsCode = 0, kJsComment = 1, kJsTemplate = 2, kJsDouble = 3, kJsSingle = 4 };

bool jsKeyword(View w) {
  return oneOf(w, {u"var", u"let", u"const", u"function", u"return", u"if", u"else", u"for", u"while", u"do",
                   u"switch", u"case", u"break", u"continue", u"new", u"delete", u"typeof", u"instanceof", u"in",
                   u"of", u"class", u"extends", u"super", u"this", u"import", u"export", u"from", u"default",
                   u"try", u"catch", u"finally", u"throw", u"async", u"await", u"yield", u"void", u"with",
                   u"debugger", u"static", u"get", u"set", u"as"});
}
bool jsLiteral(View w) { return oneOf(w, {u"true", u"false", u"null", u"undefined", u"NaN", u"Infinity"}); }
bool jsBuiltIn(View w) {
  return oneOf(w, {u"console", u"Object", u"Array", u"String", u"Number", u"Boolean", u"Math", u"JSON",
                   u"Promise", u"Date", u"RegExp", u"Map", u"Set", u"WeakMap", u"WeakSet", u"Symbol", u"Error",
                   u"TypeError", u"RangeError", u"parseInt", u"parseFloat", u"isNaN", u"isFinite", u"globalThis",
                   u"window", u"document", u"require", u"module", u"exports", u"BigInt", u"Reflect", u"Proxy"});
}
// Words after which a "/" starts a regular expression, not a division.
bool jsBeforeExpression(View w) {
  return oneOf(w, {u"return", u"typeof", u"instanceof", u"in", u"of", u"new", u"delete", u"void", u"throw",
                   u"case", u"do", u"else", u"yield", u"await"});
}

// The end of a quoted string from `from`: after its closing quote, -1 when a
// backslash carries it to the next line, -2 when the line ends without one.
int jsStringEnd(View line, int from, char16_t quote) {
  const int n = int(line.size());
  for (int i = from; i < n; ++i) {
    if (line[i] == u'\\') {
      // Elsewhere in the line a backslash skips the next character, so an escaped quote does not
      // close the string.
      if (i + 1 == n) return -1;
      ++i;
    } else if (line[i] == quote) {
      return i + 1;
    }
  }
  return -2;
}

// A template literal from `from` (inside it): its substitutions become subst
// spans. Gives the position after the closing backquote, or -1 when the
// line ends inside the literal.
int jsTemplate(View line, int from, std::vector<Span>& spans) {
  const int n = int(line.size());
  // chunk is where the literal text without a span begins; it is flushed at a substitution, at the
  // closing backquote and at the end of the line.
  int chunk = from;
  for (int i = from; i < n; ++i) {
    if (line[i] == u'\\') {
      ++i;
    } else if (line[i] == u'`') {
      add(spans, chunk, i + 1, Token::string);
      return i + 1;
    } else if (line[i] == u'$' && i + 1 < n && line[i + 1] == u'{') {
      add(spans, chunk, i, Token::string);
      // depth counts braces opened inside the substitution. In "${f({})}" the inner pair takes it
      // to 1 and back to 0, and the last brace, met at 0, ends the search.
      int depth = 0;
      int j = i + 2;
      for (; j < n; ++j) {
        if (line[j] == u'{') ++depth;
        else if (line[j] == u'}' && depth-- == 0) break;
      }
      // Without a closing brace on this line j reaches n, and the minimum keeps the span inside
      // the line.
      const int end = std::min(j + 1, n);
      add(spans, i, end, Token::subst);
      // The loop's own increment then lands on the first character after the substitution.
      i = end - 1;
      chunk = end;
    }
  }
  add(spans, chunk, n, Token::string);
  return -1;
}

int lexJavaScript(View line, int state, std::vector<Span>& spans) {
  const int n = int(line.size());
  int pos = 0;
  // Whatever the previous line left open is finished first, leaving pos just after it. If it does
  // not end here, the whole line is its text and the function returns early.
  switch (state) {
    case kJsComment: {
      const auto end = line.find(u"*/");
      if (end == View::npos) {
        add(spans, 0, n, Token::comment);
        return kJsComment;
      }
      add(spans, 0, int(end) + 2, Token::comment);
      pos = int(end) + 2;
      break;
    }
    case kJsTemplate: {
      const int end = jsTemplate(line, 0, spans);
      if (end < 0) return kJsTemplate;
      pos = end;
      break;
    }
    case kJsDouble:
    case kJsSingle: {
      const int end = jsStringEnd(line, 0, state == kJsDouble ? u'"' : u'\'');
      add(spans, 0, end < 0 ? n : end, Token::string);
      if (end == -1) return state;
      if (end == -2) return kJsCode;
      pos = end;
      break;
    }
    default:
      break;
  }

  // Tells a regular expression from a division by what came before the slash: in "a / b" the name
  // clears it, in "= /b/" the operator sets it. It is not part of the state, so a line starts with
  // it set.
  bool regexAllowed = true;
  bool nameFollows = false;  // after "function" or "class"
  while (pos < n) {
    const char16_t c = line[pos];
    if (isSpace(c)) {
      ++pos;
      continue;
    }
    // Both comment forms are tested before the regular expression, which would otherwise take "//"
    // as an empty one.
    if (c == u'/' && pos + 1 < n && line[pos + 1] == u'/') {
      add(spans, pos, n, Token::comment);
      return kJsCode;
    }
    if (c == u'/' && pos + 1 < n && line[pos + 1] == u'*') {
      const auto end = line.find(u"*/", pos + 2);
      if (end == View::npos) {
        add(spans, pos, n, Token::comment);
        return kJsComment;
      }
      add(spans, pos, int(end) + 2, Token::comment);
      pos = int(end) + 2;
      continue;
    }
    if (c == u'"' || c == u'\'') {
      const int end = jsStringEnd(line, pos + 1, c);
      add(spans, pos, end < 0 ? n : end, Token::string);
      // A backslash at the end carries the string to the next line. A missing quote does not: the
      // string ends with the line, and one forgotten quote leaves the following lines alone.
      if (end == -1) return c == u'"' ? kJsDouble : kJsSingle;
      if (end == -2) return kJsCode;
      pos = end;
      regexAllowed = false;
      continue;
    }
    if (c == u'`') {
      const int end = jsTemplate(line, pos + 1, spans);
      // The opening backquote belongs to the first string chunk.
      if (!spans.empty()) {
        // Earlier spans on this line end by pos, so the first one starting later came from
        // jsTemplate. For "`ab`" at 0 it is a string at 1 of length 3 and grows to 0, length 4.
        // When the literal opens with "${" it is a subst span, and a one-character string is
        // inserted before it to keep the order. This relies on spans holding the spans of this
        // line alone.
        auto first = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.start >= pos + 1; });
        if (first != spans.end() && first->start == pos + 1 && first->token == Token::string) {
          first->start = pos;
          ++first->length;
        } else {
          spans.insert(first, Span{pos, 1, Token::string});
        }
      }
      if (end < 0) return kJsTemplate;
      pos = end;
      regexAllowed = false;
      continue;
    }
    if (c == u'/' && regexAllowed) {
      int i = pos + 1;
      // A slash inside a character class does not end the expression, as in /[/]/.
      bool inClass = false;
      for (; i < n; ++i) {
        if (line[i] == u'\\') ++i;
        else if (line[i] == u'[') inClass = true;
        else if (line[i] == u']') inClass = false;
        else if (line[i] == u'/' && !inClass) break;
      }
      // With no closing slash the character is treated as an operator at the bottom of the loop.
      if (i < n) {
        ++i;
        while (i < n && isIdentPart(line[i])) ++i;  // flags
        add(spans, pos, i, Token::regexp);
        pos = i;
        regexAllowed = false;
        continue;
      }
    }
    // A dot starts a number just when a digit follows: ".5" is one, the dot in "a.b" is not.
    if (isDigit(c) || (c == u'.' && pos + 1 < n && isDigit(line[pos + 1]))) {
      int i = pos;
      if (c == u'0' && pos + 1 < n && View(u"xXbBoO").find(line[pos + 1]) != View::npos) {
        i += 2;
        while (i < n && (isHex(line[i]) || line[i] == u'_')) ++i;
      } else {
        while (i < n && (isDigit(line[i]) || line[i] == u'_' || line[i] == u'.')) ++i;
        if (i < n && (line[i] == u'e' || line[i] == u'E')) {
          ++i;
          if (i < n && (line[i] == u'+' || line[i] == u'-')) ++i;
          while (i < n && isDigit(line[i])) ++i;
        }
      }
      // The suffix of a BigInt belongs to the number, so "10n" is one span.
      if (i < n && line[i] == u'n') ++i;
      add(spans, pos, i, Token::number);
      pos = i;
      regexAllowed = false;
      continue;
    }
    if (isIdentStart(c)) {
      int i = pos + 1;
      while (i < n && isIdentPart(line[i])) ++i;
      const View word = line.substr(pos, i - pos);
      // Tested before the word lists, so a function named "get" is a title and not a keyword.
      // Blanks and the star of "function*" leave the flag set, while the bracket in "function (x)"
      // clears it, and x is no title.
      if (nameFollows) {
        add(spans, pos, i, Token::title);
        nameFollows = false;
        regexAllowed = false;
      } else if (jsKeyword(word)) {
        add(spans, pos, i, Token::keyword);
        nameFollows = word == u"function" || word == u"class";
        regexAllowed = jsBeforeExpression(word);
      } else if (jsLiteral(word)) {
        add(spans, pos, i, Token::literal);
        regexAllowed = false;
      } else if (jsBuiltIn(word)) {
        add(spans, pos, i, Token::builtIn);
        regexAllowed = false;
      } else {
        // Ordinary names get no span. lineShape counts such gaps as code.
        regexAllowed = false;
      }
      pos = i;
      continue;
    }
    if (c == u'*' && nameFollows) {  // function*
      ++pos;
      continue;
    }
    nameFollows = false;
    if (View(u"{}[]();,").find(c) != View::npos) add(spans, pos, pos + 1, Token::punctuation);
    // After a closing bracket a slash divides, as in "(a) / 2"; after other characters that arrive
    // here an expression may begin.
    regexAllowed = !(c == u')' || c == u']' || c == u'}');
    ++pos;
  }
  return kJsCode;
}

// ---- JSON -----------------------------------------------------------------

int lexJson(View line, std::vector<Span>& spans) {
  const int n = int(line.size());
  int pos = 0;
  while (pos < n) {
    const char16_t c = line[pos];
    if (c == u'"') {
      int end = jsStringEnd(line, pos + 1, u'"');
      // JSON carries nothing to the next line, so both failure results of jsStringEnd end the
      // string with the line.
      if (end < 0) end = n;
      const int colon = skipSpaces(line, end);
      // A string is a key when a colon follows on the same line, with or without blanks between.
      add(spans, pos, end, colon < n && line[colon] == u':' ? Token::attr : Token::string);
      pos = end;
      continue;
    }
    if (c == u'-' || isDigit(c)) {
      // A loose scan that is enough for colouring: it takes "-1.5e+3" whole and does not check
      // that the number is well formed.
      int i = pos + 1;
      while (i < n && (isDigit(line[i]) || View(u".eE+-").find(line[i]) != View::npos)) ++i;
      add(spans, pos, i, Token::number);
      pos = i;
      continue;
    }
    if (isIdentStart(c)) {
      int i = pos + 1;
      while (i < n && isIdentPart(line[i])) ++i;
      // Other words are stepped over as a whole without a span, so "trueish" is not coloured in
      // part.
      if (oneOf(line.substr(pos, i - pos), {u"true", u"false", u"null"})) add(spans, pos, i, Token::literal);
      pos = i;
      continue;
    }
    if (View(u"{}[],:").find(c) != View::npos) add(spans, pos, pos + 1, Token::punctuation);
    ++pos;
  }
  return kStartState;
}

}  // namespace

// Names are matched exactly, case included, with two spellings for JavaScript. An unknown name
// gives nullopt, not Language::none.
std::optional<Language> languageFromName(std::string_view name) {
  if (name == "yaml") return Language::yaml;
  if (name == "javascript" || name == "javaScript") return Language::javaScript;
  if (name == "json") return Language::json;
  return std::nullopt;
}

int lexLine(Language language, std::u16string_view line, int state, std::vector<Span>& spans) {
  if (state < 0) state = kStartState;
  switch (language) {
    case Language::yaml:
      return lexYaml(line, state, spans);
    case Language::javaScript:
      // JavaScript states run from 0 to 4. A larger one, such as the 385 of a YAML block scalar,
      // is taken as plain code.
      return state > kJsSingle ? lexJavaScript(line, kJsCode, spans) : lexJavaScript(line, state, spans);
    case Language::json:
      return lexJson(line, spans);
    case Language::none:
      break;
  }
  return kStartState;
}

LineShape lineShape(std::u16string_view line, const std::vector<Span>& spans) {
  LineShape shape;
  const int n = int(line.size());
  int indent = 0;
  while (indent < n && isSpace(line[indent])) ++indent;
  // at moves forward alongside i and does not go back, which is why the spans have to be in order
  // and must not overlap.
  std::size_t at = 0;
  bool content = false;
  for (int i = indent; i < n; ++i) {
    while (at < spans.size() && spans[at].start + spans[at].length <= i) ++at;
    const bool inSpan = at < spans.size() && spans[at].start <= i;
    const Token token = inSpan ? spans[at].token : Token::punctuation;
    // Comments do not count as content, so a line with nothing else keeps the indentation -1.
    if (inSpan && token == Token::comment) continue;
    if (isSpace(line[i])) continue;
    content = true;
    // A bracket counts when it has no span or is punctuation. One in a string, a regular
    // expression or a "${...}" is passed over.
    const bool code = !inSpan || token == Token::punctuation;
    if (code && View(u"{}[]()").find(line[i]) != View::npos) shape.brackets.push_back(line[i]);
  }
  if (!content) return shape;
  // A YAML sequence entry lies one step inside the key above it at the
  // same indentation.
  const bool bullet = !spans.empty() && spans.front().start == indent && spans.front().token == Token::bullet;
  // With "key:" and "- a" both at column 0, the entry gets 1 and so folds under the key. A
  // following "  b: 2" has 2 and lies inside the entry.
  shape.indent = indent + (bullet ? 1 : 0);
  return shape;
}

std::vector<FoldRegion> foldRegions(Language language, const std::vector<LineShape>& lines) {
  // The map keeps one region for a start line, the longest, and puts the result in order of start.
  std::map<int, int> byStart;
  auto keep = [&](int start, int end) {
    if (end <= start) return;
    auto [it, fresh] = byStart.emplace(start, end);
    if (!fresh) it->second = std::max(it->second, end);
  };
  const int n = int(lines.size());
  if (language == Language::yaml) {
    // A stack whose indentations grow from bottom to top, since a line first pops those at its own
    // depth or deeper.
    std::vector<std::pair<int, int>> open;  // line, indent
    int lastContent = -1;
    for (int i = 0; i < n; ++i) {
      const int d = lines[i].indent;
      if (d < 0) continue;
      while (!open.empty() && open.back().second >= d) {
        keep(open.back().first, lastContent);
        open.pop_back();
      }
      open.emplace_back(i, d);
      lastContent = i;
    }
    // Lines still open at the end of the text reach down to its last content; keep drops the ones
    // with nothing below them.
    for (auto& [line, d] : open) keep(line, lastContent);
  } else if (language != Language::none) {
    std::vector<std::pair<int, char16_t>> open;  // line, bracket
    for (int i = 0; i < n; ++i) {
      for (char16_t b : lines[i].brackets) {
        if (b == u'{' || b == u'[' || b == u'(') {
          open.emplace_back(i, b);
          continue;
        }
        const char16_t opener = b == u'}' ? u'{' : b == u']' ? u'[' : u'(';
        // A stray closer closes nothing; a mismatched one closes up to its
        // own kind when there is one.
        auto it = std::find_if(open.rbegin(), open.rend(), [&](auto& o) { return o.second == opener; });
        if (it == open.rend()) continue;
        const int start = it->first;
        // std::next(it).base() points at the opener itself, so it goes together with everything
        // opened after it: in "{ ( }" the closing brace drops the unclosed "(" too.
        open.erase(std::next(it).base(), open.end());
        keep(start, i - 1);
      }
    }
  }
  std::vector<FoldRegion> out;
  out.reserve(byStart.size());
  for (auto [start, end] : byStart) out.push_back({start, end});
  return out;
}

}  // namespace tarvix::pages::editor
