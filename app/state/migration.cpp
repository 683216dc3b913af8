/*
 * Rewrites an old configuration map, whose scripts, rules and profiles have text ids, into the new
 * form with integer ids. The steps share one Migration, whose id map lets a later step resolve
 * what an earlier one renumbered, so scripts and global rules must come before profiles, and the
 * current profile id after them. Rows are collected in MigrationData, while the map is edited in
 * place and becomes the config map at the end. Script and profile files are written along the way;
 * the first error ends the run and leaves the map edits and files made so far.
 */
#include "state/migration.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <system_error>

namespace tarvix::state {

namespace bj = boost::json;
namespace fs = std::filesystem;
using foundation::MigrationData;

// Accepts only a non-empty id of ASCII letters, digits, '-' and '_'. With no dots or slashes, an
// id joined into a path stays one file name: "a-1_B" passes and "../x" does not.
bool isPlainLegacyId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

namespace {

// One call's state: the id map and where files go.
struct Migration {
  // A reference, so the options must outlive this object.
  const LegacyMigrationOptions& options;
  // The transparent comparison lets known() search with a string_view without building a string.
  std::map<std::string, std::int64_t, std::less<>> ids;

  // The same old id gets the same new id on each call, whether a script, a rule or a profile asks,
  // since all share one map. A failed generation stores nothing.
  krav::Result<std::int64_t> newId(const std::string& old) {
    if (auto it = ids.find(old); it != ids.end()) return it->second;
    auto id = options.nextId ? options.nextId() : foundation::SnowflakeIdGenerator::instance().nextId();
    if (!id) return id.error();
    ids.emplace(old, *id);
    return *id;
  }
  // Looks up without creating: an id that no earlier step has seen, or a value that is not text,
  // gives nothing.
  std::optional<std::int64_t> known(const bj::value* old) const {
    if (!old || !old->is_string()) return std::nullopt;
    auto it = ids.find(std::string_view(old->get_string()));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  // Like nextId, the clock can be replaced through the options; without one the real time is used.
  foundation::DateTime now() const { return options.now ? options.now() : foundation::DateTime::now(); }
};

// Takes a null pointer or a non-object and answers null, so lookups can be nested without checks
// between them.
const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// Missing and null copy as null.
bj::value copyOf(const bj::value* v) { return v ? *v : bj::value(nullptr); }

// The value as a list: none when absent or null, an error for another type.
krav::Result<const bj::array*> listAt(const bj::value* v, std::string_view key) {
  // A success that holds a null pointer, which callers must test apart from the error. The cast
  // makes the Result take it as a list pointer.
  if (!v || v->is_null()) return static_cast<const bj::array*>(nullptr);
  if (!v->is_array()) return foundation::json::typeError(key, "List", *v);
  return &v->get_array();
}

// Unlike listAt and textAt this treats null as a type error, so callers with an optional object
// test for null first.
krav::Result<bj::object*> objectAt(bj::value& v, std::string_view key) {
  if (!v.is_object()) return foundation::json::typeError(key, "Map", v);
  return &v.get_object();
}

// A text field: none when absent or null, an error for another type.
krav::Result<std::optional<std::string>> textAt(const bj::value* v, std::string_view key) {
  // Two levels: the Result tells a wrong type, the optional inside it tells a missing text. An
  // empty text counts as present.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return foundation::json::typeError(key, "String", *v);
  return std::optional<std::string>(std::string(v->get_string()));
}

krav::Status writeScript(const std::string& dir, std::int64_t id, std::string_view content) {
  // The file is named by the new id, so id 42 goes to scripts/42.js.
  return foundation::writeFileCreating((fs::path(dir) / "scripts" / (std::to_string(id) + ".js")).string(),
                                       content);
}

// Copies the old profile file byte for byte when it is there.
krav::Status copyProfileFile(const LegacyMigrationOptions& o, const std::string& oldId, std::int64_t newId) {
  // An id that cannot serve as a file name is no error: the profile itself is still migrated, only
  // without its file.
  if (!isPlainLegacyId(oldId)) return {};
  fs::path from = fs::path(o.sourceDir) / "profiles" / (oldId + ".yaml");
  std::error_code ec;
  // symlink_status does not follow links, so a link is passed over just like a directory or a
  // missing file, and the result is still success.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return {};
  fs::path to = fs::path(o.destinationDir) / "profiles" / (std::to_string(newId) + ".yaml");
  fs::create_directories(to.parent_path(), ec);
  if (ec) return krav::errorf("cannot create {}: {}", to.parent_path().string(), ec.message());
  // The copy goes to a uniquely named file beside the target and is then renamed, so a copy that
  // stops halfway never stands under the final name.
  fs::path temp = to;
  temp += ".tmp-" + foundation::uniqueId();
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    // A second error code, so that the cleanup does not overwrite the one reported below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return krav::errorf("cannot copy {} to {}: {}", from.string(), to.string(), ec.message());
  }
  return {};
}

// Works in two moves: the top-level accessControl, with its switch added as "enable", goes into
// vpnProps, and what vpnProps then holds is copied to accessControlProps. Without a top-level
// entry, the one already in vpnProps is used, or null.
krav::Status migrateAccessControl(bj::object& map) {
  bj::value* vpn = map.if_contains("vpnProps");
  if (vpn && !vpn->is_null() && !vpn->is_object()) return foundation::json::typeError("vpnProps", "Map", *vpn);
  // From here on null counts as absent; get_object on a null value would throw.
  if (vpn && vpn->is_null()) vpn = nullptr;
  if (bj::value* a = map.if_contains("accessControl"); a && !a->is_null()) {
    auto ac = objectAt(*a, "accessControl");
    if (!ac) return ac.error();
    (**ac)["enable"] = copyOf(map.if_contains("isAccessControl"));
    if (vpn) vpn->get_object()["accessControl"] = *a;
  }
  if (vpn) {
    bj::object& v = vpn->get_object();
    v["accessControlProps"] = copyOf(v.if_contains("accessControl"));
  }
  return {};
}

krav::Status migrateScripts(Migration& m, bj::object& map, MigrationData& out) {
  auto list = listAt(map.if_contains("scripts"), "scripts");
  if (!list) return list.error();
  const bj::array* scripts = *list;
  // The top-level list wins when it has entries; an empty or missing one falls back to the list
  // inside scriptProps.
  if ((!scripts || scripts->empty()) && map.contains("scriptProps")) {
    auto inner = listAt(member(map.if_contains("scriptProps"), "scripts"), "scripts");
    if (!inner) return inner.error();
    scripts = *inner;
  }
  if (!scripts) return {};
  for (const bj::value& entry : *scripts) {
    auto id = textAt(member(&entry, "id"), "id");
    auto content = textAt(member(&entry, "content"), "content");
    auto label = textAt(member(&entry, "label"), "label");
    // Wrong types are reported before missing fields are considered: a numeric label fails the
    // whole run, while an absent label only skips the script.
    if (!id) return id.error();
    if (!content) return content.error();
    if (!label) return label.error();
    if (!*id || !*content || !*label) continue;
    auto newId = m.newId(**id);
    if (!newId) return newId.error();
    // The file comes first, so a script is listed only once its content has been written.
    if (auto st = writeScript(m.options.destinationDir, *newId, **content); !st) return st;
    out.scripts.push_back(foundation::Script{.id = *newId, .label = **label, .lastUpdateTime = m.now()});
  }
  return {};
}

// Gives a rule entry its new id and reads it.
krav::Result<foundation::Rule> migrateRule(Migration& m, bj::value& entry) {
  auto obj = objectAt(entry, "rule");
  if (!obj) return obj.error();
  const bj::value* id = (*obj)->if_contains("id");
  // Stricter than scripts and profiles, where a missing id skips the entry: here it ends the
  // migration.
  if (!id || !id->is_string()) return krav::errorf("a rule's id is missing or not a text");
  auto newId = m.newId(std::string(id->get_string()));
  if (!newId) return newId.error();
  (**obj)["id"] = *newId;
  // Read only after the id has been replaced, so the rule is parsed with its new integer id.
  return foundation::fromJson<foundation::Rule>(entry);
}

krav::Status migrateGlobalRules(Migration& m, bj::object& map, MigrationData& out) {
  bj::value* rules = map.if_contains("rules");
  if (!rules || rules->is_null()) return {};
  if (!rules->is_array()) return foundation::json::typeError("rules", "List", *rules);
  for (bj::value& entry : rules->get_array()) {
    auto rule = migrateRule(m, entry);
    if (!rule) return rule.error();
    // The link sets no profile and no scene, which sets a global rule apart from the ones a
    // profile adds. It is made before the rule is moved away.
    out.links.push_back(foundation::ProfileRuleLink{.ruleId = rule->id});
    out.rules.push_back(std::move(*rule));
  }
  return {};
}

krav::Status migrateOverwrite(Migration& m, bj::object& p, std::int64_t profileId, MigrationData& out) {
  bj::value* o = p.if_contains("overwrite");
  if (!o || o->is_null()) return {};
  auto overwrite = objectAt(*o, "overwrite");
  if (!overwrite) return overwrite.error();
  if (bj::value* w = (*overwrite)->if_contains("standardOverwrite"); w && !w->is_null()) {
    auto standard = objectAt(*w, "standardOverwrite");
    if (!standard) return standard.error();
    if (bj::value* added = (*standard)->if_contains("addedRules"); added && !added->is_null()) {
      if (!added->is_array()) return foundation::json::typeError("addedRules", "List", *added);
      for (bj::value& entry : added->get_array()) {
        auto rule = migrateRule(m, entry);
        if (!rule) return rule.error();
        // Ties the rule to this profile as an added one; the id is taken before the move below.
        out.links.push_back(
            foundation::ProfileRuleLink{.profileId = profileId, .ruleId = rule->id, .scene = foundation::RuleScene::added});
        out.rules.push_back(std::move(*rule));
      }
    }
    // Comes after the added rules, so an id can refer to one of them as well as to a global rule.
    // An id not seen so far is dropped without an error.
    auto disabled = listAt((*standard)->if_contains("disabledRuleIds"), "disabledRuleIds");
    if (!disabled) return disabled.error();
    if (*disabled)
      for (const bj::value& old : **disabled)
        if (auto id = m.known(&old))
          out.links.push_back(foundation::ProfileRuleLink{
              .profileId = profileId, .ruleId = *id, .scene = foundation::RuleScene::disabled});
  }
  if (bj::value* c = (*overwrite)->if_contains("scriptOverwrite"); c && !c->is_null()) {
    auto id = m.known(member(c, "scriptId"));
    p["scriptId"] = id ? bj::value(*id) : bj::value(nullptr);
  }
  p["overwriteType"] = copyOf((*overwrite)->if_contains("type"));
  return {};
}

krav::Status migrateProfiles(Migration& m, bj::object& map, MigrationData& out) {
  bj::value* profiles = map.if_contains("profiles");
  if (!profiles || profiles->is_null()) return {};
  if (!profiles->is_array()) return foundation::json::typeError("profiles", "List", *profiles);
  for (bj::value& entry : profiles->get_array()) {
    auto p = objectAt(entry, "profile");
    if (!p) return p.error();
    auto oldId = textAt((*p)->if_contains("id"), "id");
    if (!oldId) return oldId.error();
    // A profile without an id yields no row and no file, and the loop goes on.
    if (!*oldId) continue;
    auto newId = m.newId(**oldId);
    if (!newId) return newId.error();
    (**p)["id"] = *newId;
    // Runs before the profile is parsed, because it puts fields into the same object that fromJson
    // reads below.
    if (auto st = migrateOverwrite(m, **p, *newId, out); !st) return st;
    // The old id finds the source file and the new one names the copy.
    if (auto st = copyProfileFile(m.options, **oldId, *newId); !st) return st;
    auto profile = foundation::fromJson<foundation::Profile>(entry);
    if (!profile) return profile.error();
    out.profiles.push_back(std::move(*profile));
  }
  return {};
}

}  // namespace

krav::Result<MigrationData> migrateLegacyConfig(bj::object& map, const LegacyMigrationOptions& options) {
  Migration m{options, {}};
  MigrationData out;

  if (auto st = migrateAccessControl(map); !st) return st.error();
  map["davProps"] = copyOf(map.if_contains("dav"));
  {
    bj::value setting = copyOf(map.if_contains("appSetting"));
    // A missing or null setting becomes an empty object, so appSettingProps is an object even
    // then, with restoreStrategy null.
    if (setting.is_null()) setting = bj::object();
    auto s = objectAt(setting, "appSetting");
    if (!s) return s.error();
    (**s)["restoreStrategy"] = copyOf((*s)->if_contains("recoveryStrategy"));
    map["appSettingProps"] = std::move(setting);
  }
  map["proxiesStyleProps"] = copyOf(map.if_contains("proxiesStyle"));
  if (auto st = migrateScripts(m, map, out); !st) return st.error();
  if (auto st = migrateGlobalRules(m, map, out); !st) return st.error();
  if (auto st = migrateProfiles(m, map, out); !st) return st.error();
  {
    // Needs the ids given out by migrateProfiles. If "abc" became 7, the entry is now 7; an id
    // that matches nothing becomes null.
    auto id = m.known(map.if_contains("currentProfileId"));
    map["currentProfileId"] = id ? bj::value(*id) : bj::value(nullptr);
  }

  foundation::OrderedMap<std::string, foundation::Json> configMap;
  // Runs last to take in all the edits. The old keys were not removed, so they go along beside the
  // new ones.
  for (const auto& [k, v] : map) configMap.set(std::string(k), foundation::Json(v));
  out.configMap = std::move(configMap);
  return out;
}

}  // namespace tarvix::state
