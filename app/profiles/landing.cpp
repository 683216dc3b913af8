/*
 * Adds one extra exit proxy to a built configuration and points the main traffic rules at it.
 * injectLandingProxy drives the work: it loads the settings once, picks the active proxy, finds
 * the group that traffic now enters through, appends the exit dialled through that group, and
 * rewrites the rules that targeted the group. The settings object is the state shared with load
 * and save, which keep it as JSON in the secret store. With no usable proxy, proxy list or entry
 * group, the configuration is left as it was.
 */
#include "profiles/landing.hpp"

#include "foundation/json.hpp"
#include "profiles/text.hpp"
#include "state/secret_store.hpp"

#include <regex>

namespace tarvix::profiles {

namespace f = foundation;
namespace bj = boost::json;

namespace {

// Empty fields are kept, so "a,,b" gives three fields and an empty text gives one. Joining the
// fields with commas restores the input, which retargetRule relies on.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto cut = s.find(',', start);
    out.emplace_back(s.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// The built-in targets, and the landing proxy itself (a map injected once
// already sends its MATCH rule there).
bool builtInTarget(const std::string& up) {
  // `up` must already be upper case; the comparison itself is exact.
  return up == upperAscii(kLandingProxyName) || up == "DIRECT" || up == "REJECT" || up == "REJECT-DROP" || up == "PASS" || up == "COMPATIBLE";
}

}  // namespace

void loadLandingSettings(LandingSettings& s, state::SecretStore& store) {
  if (s.loaded) return;
  // Set before the read, so the store is asked once per settings object even when nothing is
  // stored or the text does not parse. The fields then keep the values they had.
  s.loaded = true;
  auto stored = store.read(kLandingSettingsKey);
  if (!stored || !*stored || (*stored)->reveal().empty()) return;
  auto doc = f::parseJson((*stored)->reveal());
  if (!doc || !doc->is_object()) return;
  const auto& o = doc->get_object();
  if (const auto* e = o.if_contains("enabled")) s.enabled = e->is_bool() && e->get_bool();
  if (const auto* a = o.if_contains("activeId")) {
    // Any type other than text or null ends the load here: `enabled` has been taken over by then,
    // but the list has not.
    if (a->is_string()) s.activeId = std::string(a->get_string());
    else if (a->is_null()) s.activeId.reset();
    else return;
  }
  const auto* list = o.if_contains("list");
  if (!list || list->is_null()) return;
  if (!list->is_array()) return;
  std::vector<f::LandingProxy> read;
  // Reading ends at the first entry that does not convert, and the entries before it are kept.
  for (const auto& e : list->get_array()) {
    auto p = f::fromJson<f::LandingProxy>(e);
    if (!p) break;
    read.push_back(std::move(*p));
  }
  s.list = std::move(read);
}

krav::Status saveLandingSettings(const LandingSettings& s, state::SecretStore& store) {
  bj::object o;
  o["enabled"] = s.enabled;
  // An unset id is written as null, which the load turns back into no selection.
  o["activeId"] = s.activeId ? bj::value(bj::string(*s.activeId)) : bj::value();
  bj::array list;
  // The passwords are part of this text, so the whole document is wrapped in a Secret before it
  // goes to the store.
  for (const auto& p : s.list) list.push_back(f::toJson(p, f::kWithSecrets));
  o["list"] = std::move(list);
  return store.write(kLandingSettingsKey, f::Secret(f::jsonText(o)));
}

std::optional<f::LandingProxy> activeLandingProxy(const LandingSettings& s) {
  if (!s.enabled || !s.activeId) return std::nullopt;
  for (const auto& p : s.list)
    if (p.id == *s.activeId) {
      // The id has matched, so an unfilled server or port ends the search with none; no other list
      // entry is used in its place.
      if (trimBlank(p.server).empty() || p.port <= 0) return std::nullopt;
      return p;
    }
  return std::nullopt;
}

// Looks for the group that carries the default traffic. "MATCH,Proxy" gives Proxy at once. With
// "MATCH,DIRECT", or no MATCH rule, the first named group of type select is taken, and failing
// that the first group with a name.
std::optional<std::string> findEntryGroupName(const bj::object& config) {
  if (const auto* rules = config.if_contains("rules"); rules && rules->is_array()) {
    for (const auto& r : rules->get_array()) {
      if (!r.is_string()) continue;
      auto fields = splitCommas(r.get_string());
      // A MATCH without a target has only one field and is skipped; it does not count as the first
      // MATCH rule.
      if (fields.size() < 2 || upperAscii(trimBlank(fields[0])) != "MATCH") continue;
      std::string target(trimBlank(fields[1]));
      if (!target.empty() && !builtInTarget(upperAscii(target))) return target;
      break;  // only the first MATCH rule counts
    }
  }
  const auto* groups = config.if_contains("proxy-groups");
  if (!groups || !groups->is_array()) return std::nullopt;
  auto nameOf = [](const bj::value& g) -> std::optional<std::string> {
    if (!g.is_object()) return std::nullopt;
    const auto* n = g.get_object().if_contains("name");
    if (!n || !n->is_string() || n->get_string().empty()) return std::nullopt;
    return std::string(n->get_string());
  };
  for (const auto& g : groups->get_array()) {
    if (!g.is_object()) continue;
    const auto* t = g.get_object().if_contains("type");
    if (t && t->is_string() && t->get_string() == "select")
      if (auto n = nameOf(g)) return n;
  }
  for (const auto& g : groups->get_array())
    if (auto n = nameOf(g)) return n;
  return std::nullopt;
}

std::string maskServerAddress(std::string_view server) {
  static const std::regex ipv4(R"(^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$)");
  const std::string s(server);
  std::smatch m;
  if (std::regex_match(s, m, ipv4)) return m[1].str() + "." + m[2].str() + ".*.*";
  if (s.find('.') != std::string::npos) {
    auto last = s.rfind('.');
    // Finds the dot before the last one, so that two labels remain. When the only dot is at
    // position 0, `last - 1` would wrap round, hence the separate case.
    auto before = s.rfind('.', last == 0 ? 0 : last - 1);
    std::string tail = before == std::string::npos ? s : s.substr(before + 1);
    return "*." + tail;
  }
  // By characters (UTF-8 code points), not bytes.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  // Four characters or fewer would be shown whole, so they are hidden entirely. Beyond that,
  // starts[4] is the byte offset of the fifth character, and the cut never splits a UTF-8
  // sequence.
  if (starts.size() <= 4) return "***";
  return s.substr(0, starts[4]) + "***";
}

// Gives the rule with its target changed from `from` to `to`, or none when it targets something
// else or cannot be taken apart. The target is compared without surrounding blanks, but with case.
std::optional<std::string> retargetRule(std::string_view rule, std::string_view from, std::string_view to) {
  auto fields = splitCommas(rule);
  if (fields.size() < 2) return std::nullopt;
  const std::string type = upperAscii(trimBlank(fields[0]));
  if (type == "AND" || type == "OR" || type == "NOT") {
    // AND,((DOMAIN,a),(NETWORK,UDP)),Target[,options]: the target follows the
    // parenthesised payload, whose commas do not separate fields.
    std::size_t i = rule.find(',') + 1;
    while (i < rule.size() && rule[i] == ' ') ++i;
    if (i >= rule.size() || rule[i] != '(') return std::nullopt;
    // Counts brackets to find the one that closes the payload. For ((DOMAIN,a),(NETWORK,UDP)) the
    // depth runs 1, 2, 1, 2, 1, 0 and the loop stops at the last bracket; an unclosed payload runs
    // to the end and gives none.
    int depth = 0;
    for (; i < rule.size(); ++i) {
      if (rule[i] == '(') ++depth;
      else if (rule[i] == ')' && --depth == 0) break;
    }
    if (i >= rule.size()) return std::nullopt;
    std::size_t comma = rule.find(',', i);
    if (comma == std::string_view::npos) return std::nullopt;
    std::size_t end = rule.find(',', comma + 1);
    std::string_view target = rule.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1);
    if (trimBlank(target) != from) return std::nullopt;
    // Text before the target and any options after it are copied unchanged, so only the target
    // differs.
    std::string out(rule.substr(0, comma + 1));
    out += to;
    if (end != std::string_view::npos) out += rule.substr(end);
    return out;
  }
  const std::size_t at = type == "MATCH" ? 1 : 2;
  if (at >= fields.size() || trimBlank(fields[at]) != from) return std::nullopt;
  fields[at] = std::string(to);
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += fields[i];
  }
  return out;
}

// The checks come before the first change to `config`, so an early return leaves no half-injected
// map. The entry group is also looked up before the rules change, since the rewrite may alter the
// MATCH rule it is read from.
void injectLandingProxy(bj::object& config, LandingSettings& settings, state::SecretStore& store,
                        const LandingLog& log) {
  auto write = [&](f::AppLogLevel level, std::string_view text) {
    if (log) log(level, text);
  };
  loadLandingSettings(settings, store);
  auto active = activeLandingProxy(settings);
  if (!active) return;
  auto* proxies = config.if_contains("proxies");
  if (!proxies || !proxies->is_array()) {
    write(f::AppLogLevel::warn, "[landing] proxies 非列表，跳过注入");
    return;
  }
  auto entry = findEntryGroupName(config);
  if (!entry) {
    write(f::AppLogLevel::warn, "[landing] 未找到可用入口组，跳过注入");
    return;
  }
  bj::object exit;
  exit["name"] = bj::string(kLandingProxyName);
  exit["type"] = bj::string(f::wireName(active->type));
  exit["server"] = bj::string(active->server);
  exit["port"] = active->port;
  exit["udp"] = true;
  // The exit is reached through the entry group, so traffic passes that group's proxy first and
  // leaves through this one.
  exit["dialer-proxy"] = bj::string(*entry);
  if (!active->username.empty()) exit["username"] = bj::string(active->username);
  if (!active->password.empty()) exit["password"] = bj::string(active->password.reveal());

  auto& list = proxies->as_array();
  // An entry already bearing the landing name is dropped before the new one is appended, so
  // injecting twice leaves one exit with the current settings.
  bj::array kept;
  for (auto& p : list) {
    const bool landing = p.is_object() && p.get_object().if_contains("name") &&
                         p.get_object().at("name").is_string() && p.get_object().at("name").get_string() == kLandingProxyName;
    if (!landing) kept.push_back(std::move(p));
  }
  kept.push_back(std::move(exit));
  list = std::move(kept);

  int count = 0;
  // Only rules aimed at the entry group move to the exit; those for DIRECT, REJECT or another
  // group keep their target.
  if (auto* rules = config.if_contains("rules"); rules && rules->is_array()) {
    for (auto& r : rules->as_array()) {
      if (!r.is_string()) continue;
      if (auto changed = retargetRule(r.get_string(), *entry, kLandingProxyName)) {
        r = bj::string(*changed);
        ++count;
      }
    }
  }
  // The log line carries the masked address and leaves out the user name and password.
  write(f::AppLogLevel::info, "[landing] 已注入 type=" + std::string(f::wireName(active->type)) +
              " server=" + maskServerAddress(active->server) + " 入口组=" + *entry +
              " 改写规则=" + std::to_string(count) + " 条");
}

}  // namespace tarvix::profiles
