/*
 * Turns one HTTP request into one reply: the first path segment picks a route, and the route calls
 * the supervisor and wraps its text. A start body is decoded in a single pass by a handler that
 * collects the argument, the counts and the first type error while the parser runs;
 * decode_start_params then weighs those findings in a fixed order. No state outlives a call here,
 * but routes other than ping can block, which route_blocks tells the server beforehand.
 */
#include "service/hub/routes.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace krav::helper {

namespace {

namespace json = boost::json;
using json::error_code;

// Reads StartParams straight from the parser's events: only the top-level
// value and "arg" matter, and a repeated "arg" must be seen, which a parsed
// value would have hidden.
struct StartParamsHandler {
  // The parser requires these limits of its handler. The largest value turns them off, so only the
  // caller bounds the size of a body.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  enum class Top { None, Object, Array, Other };
  Top top = Top::None;
  int depth = 0;
  std::string key, text;
  size_t arg_count = 0, elements = 0;
  std::string arg, failure;

  void fail(std::string message) {
    // Parsing goes on after a failure, so the first message must be kept from being overwritten by
    // later ones.
    if (failure.empty()) failure = std::move(message);
  }
  // A value begins at the current depth.
  void value(std::string_view what, const std::string* string) {
    if (depth == 0) {
      if (what == "map") top = Top::Object;
      else if (what == "sequence") top = Top::Array;
      else top = Top::Other, fail(fmt::format("invalid type: {}, expected struct StartParams", what));
      return;
    }
    // Deeper values are skipped: in {"arg":{"arg":"x"}} the outer value has already failed as a
    // map and the inner string changes nothing.
    if (depth != 1) return;
    bool is_arg = false;
    if (top == Top::Object && key == "arg") {
      // Only the first arg is stored; the second sets the failure and a third adds nothing.
      if (++arg_count == 2) fail("duplicate field `arg`");
      is_arg = arg_count == 1;
    } else if (top == Top::Array) {
      // Later elements are only counted, so ["a", 5] is refused for its length of 2, not for the
      // type of 5.
      is_arg = ++elements == 1;
    }
    key.clear();
    if (!is_arg) return;
    if (string) arg = *string;
    else fail(fmt::format("invalid type: {}, expected a string", what));
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { value("map", nullptr), ++depth; return true; }
  bool on_object_end(size_t, error_code&) { --depth; return true; }
  bool on_array_begin(error_code&) { value("sequence", nullptr), ++depth; return true; }
  bool on_array_end(size_t, error_code&) { --depth; return true; }
  bool on_key_part(json::string_view s, size_t, error_code&) { key.append(s.data(), s.size()); return true; }
  bool on_key(json::string_view s, size_t n, error_code&) {
    // n is the length of the whole key. If this piece is all of it, leftovers go; otherwise
    // on_key_part has stored the earlier pieces, which must stay.
    if (n == s.size()) key.clear();
    key.append(s.data(), s.size());
    // Nested keys are dropped, or one could run into a later top-level key that arrives in pieces.
    if (depth != 1) key.clear();
    return true;
  }
  bool on_string_part(json::string_view s, size_t, error_code&) { text.append(s.data(), s.size()); return true; }
  bool on_string(json::string_view s, size_t, error_code&) {
    text.append(s.data(), s.size());
    std::string v = std::move(text);
    text.clear();
    value(fmt::format("string {:?}", v).c_str(), &v);
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, error_code&) { return scalar(fmt::format("integer `{}`", i)); }
  bool on_uint64(uint64_t u, json::string_view, error_code&) { return scalar(fmt::format("integer `{}`", u)); }
  bool on_double(double d, json::string_view, error_code&) { return scalar(fmt::format("floating point `{}`", d)); }
  bool on_bool(bool b, error_code&) { return scalar(fmt::format("boolean `{}`", b)); }
  bool on_null(error_code&) { return scalar("null"); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  bool scalar(const std::string& what) {
    value(what, nullptr);
    key.clear();
    return true;
  }
};

HelperReply text_reply(std::string body) { return {200, "text/plain; charset=utf-8", std::move(body)}; }

bool is_json_content_type(std::string_view value) {
  // Parameters after the semicolon and letter case don't count: "Application/JSON; charset=utf-8"
  // passes.
  std::string_view essence = value.substr(0, value.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!essence.empty() && blank(essence.front())) essence.remove_prefix(1);
  while (!essence.empty() && blank(essence.back())) essence.remove_suffix(1);
  constexpr std::string_view json_type = "application/json";
  return essence.size() == json_type.size() &&
         std::equal(essence.begin(), essence.end(), json_type.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The route named by the first segment of the path; "" for none.
std::string_view route_name(std::string_view target) {
  // /start/x?y=1 gives start, while /started gives none. The result points into target and must
  // not outlive it.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return {};
  path.remove_prefix(1);
  std::string_view segment = path.substr(0, path.find('/'));
  for (std::string_view name : {"ping", "start", "stop", "logs"})
    if (segment == name) return segment;
  return {};
}

}  // namespace

bool route_blocks(std::string_view target) {
  auto name = route_name(target);
  return !name.empty() && name != "ping";
}

Result<StartParams> decode_start_params(std::string_view body) {
  json::basic_parser<StartParamsHandler> parser{json::parse_options{}};
  error_code ec;
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  auto& h = parser.handler();
  // The handler's failure comes before syntax errors: {"arg":true without its closing brace is
  // reported as a wrong type, not as incomplete.
  if (!h.failure.empty()) return Error::New(h.failure);
  if (ec) return Error::New(ec.message());
  // The parser stops after one complete value; only whitespace may follow it.
  if (body.find_first_not_of(" \t\r\n", used) != std::string_view::npos) return Error::New("trailing characters");
  if (h.top == StartParamsHandler::Top::Object && h.arg_count == 0) return Error::New("missing field `arg`");
  if (h.top == StartParamsHandler::Top::Array && h.elements != 1)
    return Error::New(fmt::format("invalid length {}, expected struct StartParams with 1 element", h.elements));
  return StartParams{h.arg};
}

HelperReply route_request(CoreSupervisor& supervisor, const HelperRequest& request) {
  std::string_view segment = route_name(request.target);
  if (segment == "ping") return text_reply(supervisor.expected_digest());
  if (segment == "start") {
    // A missing content type is accepted; one that is present must be JSON.
    if (request.content_type && !is_json_content_type(*request.content_type))
      return {415, "text/plain; charset=utf-8", "The request's content-type is not supported"};
    auto params = decode_start_params(request.body);
    if (!params.ok())
      return {400, "text/plain; charset=utf-8", "Request body deserialize error: " + params.error().Message()};
    // Whatever start_core returns goes out with status 200, so a caller must read the text.
    return text_reply(supervisor.start_core(*params));
  }
  if (segment == "stop") {
    supervisor.kill_core();
    return text_reply("");
  }
  if (segment == "logs") return {200, "text/plain", supervisor.core_logs()};
  return {404, "", ""};
}

}  // namespace krav::helper
