/*
 * Turns launch arguments into JSON text and back, and into a bracketed line for the log that
 * cannot be split again, since it quotes nothing.
 */
#include "shell/activation_message.hpp"

#include <boost/json.hpp>

namespace tarvix::shell {

namespace bj = boost::json;

std::string encodeActivation(const std::vector<std::string>& args) {
  bj::array list;
  for (const auto& a : args) list.emplace_back(bj::string(a));
  bj::object o;
  o["args"] = std::move(list);
  return bj::serialize(o);
}

std::vector<std::string> decodeActivation(std::string_view text) {
  if (text.size() > kMaxActivationBytes) return {};
  boost::system::error_code ec;
  // With an error code, malformed text is reported in ec instead of thrown.
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const bj::value* args = v.get_object().if_contains("args");
  if (!args || !args->is_array()) return {};
  std::vector<std::string> out;
  // {"args": ["a", 5]} gives "a" and "5"; an element is never dropped.
  for (const bj::value& a : args->get_array())
    out.push_back(a.is_string() ? std::string(a.get_string()) : bj::serialize(a));
  return out;
}

std::string argumentsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  return out + "]";
}

}  // namespace tarvix::shell
