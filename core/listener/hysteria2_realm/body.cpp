/*
 * Decodes a small JSON request body into a RealmBody and checks its fields. DecodeBody looks only
 * at the shape, meaning an object with strings and a list of strings, and does not judge the
 * values. ValidateAddresses and ValidateHexField do that separately, so a caller has to run them
 * on the fields it needs.
 */
#include "listener/hysteria2_realm/body.hpp"

#include "common/netip.hpp"

#include <boost/json.hpp>

#include <cctype>

namespace krav::listener::hysteria2_realm {

namespace {

// Only key is lowered, so want must be given in lower case.
bool realmKeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  return true;
}

Error realmInvalidJSON() { return Error::New("invalid json"); }

// Null counts as not given and leaves out unchanged. Inside the address list it therefore becomes
// an empty string, which ValidateAddresses refuses.
bool realmString(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool realmPort(std::string_view p) {
  // Five digits reach at most 99999, so the sum cannot overflow. "65536" fails the range test,
  // while leading zeros as in "00080" pass.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return v <= 65535;
}

// Splits at the last colon, because an IPv6 address has colons of its own. "[fe80::1%eth0]:443"
// gives port 443 and, without brackets and zone, the address fe80::1. "::1:80" splits into "::1"
// and 80 but is refused for lack of brackets.
bool realmAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  if (!realmPort(s.substr(colon + 1))) return false;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::string_view bare = host;
  if (bracketed)
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      // A "%" with no zone name after it is refused.
      if (pct + 1 == host.size()) return false;
      bare = host.substr(0, pct);
    }
  auto ip = IpAddr::Parse(bare);
  if (!ip.ok()) return false;
  // IPv6 only in brackets, IPv4 never.
  return bracketed ? !ip->Is4() : ip->Is4() && bare.find(':') == std::string_view::npos;
}

}  // namespace

Result<RealmBody> DecodeBody(std::string_view body, bool emptyOK) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\r' ||
                                 body[start] == '\n'))
    ++start;
  RealmBody out;
  if (start == body.size()) {
    if (emptyOK) return out;
    return realmInvalidJSON();
  }
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops at the end of the first value, where write would report the text after it as
  // an error.
  p.write_some(body.data() + start, body.size() - start, ec);
  if (ec) return realmInvalidJSON();
  // Reached when the input ran out first. An object cut short fails here, while a bare number such
  // as 12 is only complete once finish says so, and is then refused for not being an object.
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return realmInvalidJSON();
  }
  boost::json::value v = p.release();
  const auto* obj = v.if_object();
  if (!obj) return realmInvalidJSON();
  for (const auto& m : *obj) {
    std::string_view key = m.key();
    if (realmKeyIs(key, "addresses")) {
      // Unlike the string fields, a null here takes back a list set by an earlier spelling of the
      // key.
      if (m.value().is_null()) {
        out.addresses.reset();
        continue;
      }
      const auto* arr = m.value().if_array();
      if (!arr) return realmInvalidJSON();
      std::vector<std::string> list;
      for (const auto& e : *arr) {
        std::string s;
        if (!realmString(e, s)) return realmInvalidJSON();
        list.push_back(std::move(s));
      }
      // Stored only after all entries have passed, and it replaces an earlier list as a whole.
      out.addresses = std::move(list);
    } else if (realmKeyIs(key, "nonce")) {
      if (!realmString(m.value(), out.nonce)) return realmInvalidJSON();
    } else if (realmKeyIs(key, "obfs")) {
      if (!realmString(m.value(), out.obfs)) return realmInvalidJSON();
    }
  }
  return out;
}

Error ValidateAddresses(const std::vector<std::string>& addresses) {
  // The count is checked before the entries, so an oversized list is refused without parsing an
  // address. After that, the first bad entry is the one named.
  if (addresses.empty()) return Error::New("at least one address required");
  if (addresses.size() > kMaxAddresses) return errorf("too many addresses (max {})", kMaxAddresses);
  for (const auto& a : addresses)
    if (!realmAddrPort(a)) return errorf("invalid address: {}", a);
  return {};
}

// The length comes first, so an empty value is reported as too short unless length is 0. Upper and
// lower case digits are both accepted.
Error ValidateHexField(std::string_view name, std::string_view value, size_t length) {
  if (value.size() != length) return errorf("{} must be {} hex characters", name, length);
  for (char c : value)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return errorf("{} must be valid hex", name);
  return {};
}

}  // namespace krav::listener::hysteria2_realm
