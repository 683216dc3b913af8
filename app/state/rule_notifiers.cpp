/*
 * Edits the rule and script lists and computes the text keys that hold rules in order. An edit
 * starts from the loaded list, publishes the changed copy and then hands the change to the
 * database. A move also asks orderKeyBetween for a key between the new neighbours, so only the
 * moved rule's key has to be written. Such a key is an integer part, whose first character fixes
 * its length, and an optional fraction after it. The queries bound to a profile need their family
 * argument set beforehand.
 */
#include "state/rule_notifiers.hpp"

#include "foundation/helpers.hpp"

#include <algorithm>

namespace tarvix::state {

using foundation::Rule;
using foundation::Script;

// ---- Order keys ----

namespace {

// The digits stand in ascending character order, so comparing keys as plain text agrees with
// comparing their digit values. Reordering them would break the sorting of stored keys.
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Has 27 characters, the length that integerLength gives for the head 'A'.
const std::string kSmallestInteger = "A" + std::string(26, '0');

int digitOf(char c) {
  auto p = kDigits.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// The head tells the length of the integer part, head included: 'a' is 2 and 'z' is 27, while 'Z'
// is 2 and 'A' is 27. Among lowercase heads longer means larger, among uppercase heads longer
// means smaller, and uppercase sorts first, so text order holds across different lengths.
krav::Result<std::size_t> integerLength(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
  return krav::errorf("Invalid order key head: {}", std::string(1, head));
}

krav::Result<std::string> integerPart(const std::string& key) {
  if (key.empty()) return krav::errorf("Invalid order key: {}", key);
  auto len = integerLength(key[0]);
  if (!len) return len.error();
  if (*len > key.size()) return krav::errorf("Invalid order key: {}", key);
  return key.substr(0, *len);
}

::krav::Status validateKey(const std::string& key) {
  // Refused as a whole key because no key could sort before it. With a fraction after it, it is
  // allowed.
  if (key == kSmallestInteger) return krav::errorf("Invalid order key: {}", key);
  auto i = integerPart(key);
  if (!i) return i.error();
  for (char c : key)
    if (digitOf(c) < 0) return krav::errorf("Invalid order key: {}", key);
  // A fraction may not end in 0, since nothing fits between "a1" and "a10". The integer part may,
  // as in "a0".
  if (key.size() > i->size() && key.back() == '0') return krav::errorf("Invalid order key: {}", key);
  return {};
}

::krav::Status validateInteger(const std::string& x) {
  auto len = integerLength(x[0]);
  if (!len) return len.error();
  if (x.size() != *len) return krav::errorf("Invalid integer part of order key: {}", x);
  return {};
}

// The next integer part; none past the largest.
krav::Result<std::optional<std::string>> incrementInteger(const std::string& x) {
  if (auto st = validateInteger(x); !st) return st.error();
  char head = x[0];
  std::string digs = x.substr(1);
  bool carry = true;
  // Adds one from the last digit and goes left only while a digit wraps from 'z' to '0'.
  for (std::size_t i = digs.size(); carry && i-- > 0;) {
    int d = digitOf(digs[i]) + 1;
    if (d == static_cast<int>(kDigits.size())) {
      digs[i] = kDigits[0];
    } else {
      digs[i] = kDigits[static_cast<std::size_t>(d)];
      carry = false;
    }
  }
  if (!carry) return std::optional<std::string>(head + digs);
  // All digits wrapped, so the head moves on. "Zz" is followed by "a0", and the jump is spelled
  // out because other characters lie between 'Z' and 'a'.
  if (head == 'Z') return std::optional<std::string>(std::string("a") + kDigits[0]);
  if (head == 'z') return std::optional<std::string>();
  char h = static_cast<char>(head + 1);
  // Fits the digit count to the new head: "az" becomes "b00" with one digit more, "Yzz" becomes
  // "Z0" with one less.
  if (h > 'a') digs.push_back(kDigits[0]);
  else digs.pop_back();
  return std::optional<std::string>(h + digs);
}

// The mirror of incrementInteger: "a0" gives "Zz", "b00" gives "az" and "Z0" gives "Yzz". There is
// none below the smallest integer part.
krav::Result<std::optional<std::string>> decrementInteger(const std::string& x) {
  if (auto st = validateInteger(x); !st) return st.error();
  char head = x[0];
  std::string digs = x.substr(1);
  bool borrow = true;
  for (std::size_t i = digs.size(); borrow && i-- > 0;) {
    int d = digitOf(digs[i]) - 1;
    if (d == -1) {
      digs[i] = kDigits.back();
    } else {
      digs[i] = kDigits[static_cast<std::size_t>(d)];
      borrow = false;
    }
  }
  if (!borrow) return std::optional<std::string>(head + digs);
  if (head == 'a') return std::optional<std::string>(std::string("Z") + kDigits.back());
  if (head == 'A') return std::optional<std::string>();
  char h = static_cast<char>(head - 1);
  if (h < 'Z') digs.push_back(kDigits.back());
  else digs.pop_back();
  return std::optional<std::string>(h + digs);
}

// A fraction strictly between a and b (none: above a); neither ends in 0.
krav::Result<std::string> midpoint(const std::string& a, const std::optional<std::string>& b) {
  if (b && a >= *b) return krav::errorf("Second order key must be greater than the first: {}, {}", a, *b);
  if ((!a.empty() && a.back() == '0') || (b && !b->empty() && b->back() == '0'))
    return krav::errorf("Trailing zeros are not allowed: {}, {}", a, b.value_or(""));
  if (b) {
    // Skips the common prefix, reading a as if padded with zeros. For an empty a and "0V" the
    // prefix is "0", the rest gives "G" between nothing and "V", and the result is "0G". As b does
    // not end in 0, some of it is left after the prefix.
    std::size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
    if (n > 0) {
      auto rest = midpoint(n < a.size() ? a.substr(n) : std::string(), b->substr(n));
      if (!rest) return rest.error();
      return b->substr(0, n) + *rest;
    }
  }
  int digitA = a.empty() ? 0 : digitOf(a[0]);
  // Without an upper bound the limit is 62, one past the last digit, so 'z' can still be chosen.
  int digitB = b ? digitOf((*b)[0]) : static_cast<int>(kDigits.size());
  // There is room for a digit in between: from 0 to 62 it is (0 + 62 + 1) / 2 = 31, which is 'V'.
  if (digitB - digitA > 1) return std::string(1, kDigits[static_cast<std::size_t>((digitA + digitB + 1) / 2)]);
  // The first digits are neighbours, but b goes on, so its first digit alone sorts below b and
  // above a: nothing and "12" give "1".
  if (b && b->size() > 1) return b->substr(0, 1);
  // Otherwise a's digit is kept and the fraction grows behind it, with no upper bound: nothing and
  // "1" give "0V".
  auto rest = midpoint(a.empty() ? std::string() : a.substr(1), std::nullopt);
  if (!rest) return rest.error();
  return kDigits[static_cast<std::size_t>(digitA)] + *rest;
}

}  // namespace

krav::Result<std::string> orderKeyBetween(const std::optional<std::string>& lower,
                                          const std::optional<std::string>& upper) {
  if (lower)
    if (auto st = validateKey(*lower); !st) return st.error();
  if (upper)
    if (auto st = validateKey(*upper); !st) return st.error();
  // Equal keys fail too, as there is no room between them.
  if (lower && upper && *lower >= *upper)
    return krav::errorf("Second order key must be greater than the first: {}, {}", *lower, *upper);
  if (!lower) {
    if (!upper) return std::string("a0");
    auto ib = integerPart(*upper);
    if (!ib) return ib.error();
    std::string fb = upper->substr(ib->size());
    if (*ib == kSmallestInteger) {
      // No integer part lies below this one, so the new key shares it and takes a smaller
      // fraction.
      auto m = midpoint("", fb);
      if (!m) return m.error();
      return *ib + *m;
    }
    // An upper key with a fraction has its own integer part below it: before "a0V" comes "a0".
    // Without a fraction the previous integer is taken: before "a0" comes "Zz".
    if (*ib < *upper) return *ib;
    auto d = decrementInteger(*ib);
    if (!d) return d.error();
    if (!*d) return krav::errorf("Invalid order key: {}", *upper);
    return **d;
  }
  auto ia = integerPart(*lower);
  if (!ia) return ia.error();
  std::string fa = lower->substr(ia->size());
  if (!upper) {
    auto i = incrementInteger(*ia);
    if (!i) return i.error();
    // Appending normally just counts up, "a0" to "a1", which keeps keys short. Only past the
    // largest integer part does the fraction grow instead.
    if (*i) return **i;
    auto m = midpoint(fa, std::nullopt);
    if (!m) return m.error();
    return *ia + *m;
  }
  auto ib = integerPart(*upper);
  if (!ib) return ib.error();
  std::string fb = upper->substr(ib->size());
  // With the same integer part the fractions decide: "a0" and "a0V" give "a0G".
  if (*ia == *ib) {
    auto m = midpoint(fa, fb);
    if (!m) return m.error();
    return *ia + *m;
  }
  auto i = incrementInteger(*ia);
  if (!i) return i.error();
  // The next integer is used when it still sorts below the upper key: "a0" and "a2" give "a1". For
  // "a0" and "a1" it does not, so the lower key gets a fraction: "a0V".
  if (*i && **i < *upper) return **i;
  auto m = midpoint(fa, std::nullopt);
  if (!m) return m.error();
  return *ia + *m;
}

std::vector<Rule> upsertRuleById(const std::vector<Rule>& list, const Rule& rule) {
  std::vector<Rule> out = list;
  auto it = std::find_if(out.begin(), out.end(), [&](const Rule& r) { return r.id == rule.id; });
  if (it != out.end()) *it = rule;
  else out.insert(out.begin(), rule);
  return out;
}

// ---- Rules ----

std::vector<Rule> RulesNotifierBase::currentRuleList() const {
  const auto& s = state();
  return s.hasData() ? *s.value : std::vector<Rule>{};
}

void RulesNotifierBase::publish(std::vector<Rule> list) {
  setState(AsyncValue<std::vector<Rule>>::data(std::move(list)));
}

database::AppDatabase& RulesNotifierBase::db() { return *ref().read(appDatabaseProvider); }

void RulesNotifierBase::saveRule(const Rule& rule) {
  publish(upsertRuleById(currentRuleList(), rule));
  writeRule(db(), rule);
}

void RulesNotifierBase::deleteRules(const std::set<std::int64_t>& ruleIds) {
  auto list = currentRuleList();
  std::erase_if(list, [&](const Rule& r) { return ruleIds.count(r.id) != 0; });
  publish(std::move(list));
  (void)db().rulesDao().deleteRulesByIds(std::vector<std::int64_t>(ruleIds.begin(), ruleIds.end()));
}

::krav::Status RulesNotifierBase::reorder(std::size_t oldIndex, std::size_t newIndex) {
  auto list = currentRuleList();
  if (oldIndex >= list.size()) return krav::errorf("no rule at position {}", oldIndex);
  Rule moved = list[oldIndex];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(oldIndex));
  // Taking the rule out shifts later positions down by one, so moving from 0 to 2 inserts at 1. A
  // target past the end is then cut back to the end.
  std::size_t i = oldIndex < newIndex ? newIndex - 1 : newIndex;
  i = std::min(i, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), moved);

  // The list runs from the largest key to the smallest, so the rule in front gives the upper
  // bound. Moving the first of "a3", "a2", "a1" to position 2 puts it between "a2" and "a1" and
  // gives it "a1V". A neighbour without a key counts as an open end.
  std::optional<std::string> upper = i > 0 ? list[i - 1].order : std::nullopt;
  std::optional<std::string> lower = i + 1 < list.size() ? list[i + 1].order : std::nullopt;
  auto key = orderKeyBetween(lower, upper);
  // The moved rule carries its new key at once, so a second move before
  // the database answers builds on it.
  if (key) list[i].order = *key;
  publish(std::move(list));
  // Without a key nothing is written, so the database keeps the old order.
  if (!key) return key.error();
  writeOrder(db(), *key, moved.id);
  return {};
}

database::Query<std::vector<Rule>> GlobalRules::query() { return database::RulesDao::linkedRules(); }

void GlobalRules::writeRule(database::AppDatabase& db, const Rule& rule) {
  (void)db.rulesDao().putRuleLinked(rule);
}

void GlobalRules::writeOrder(database::AppDatabase& db, std::string key, std::int64_t ruleId) {
  (void)db.rulesDao().setGlobalRuleOrder(std::move(key), ruleId);
}

// Dereferences the profile id, so setFamilyArgument must have been called before; the same holds
// for the writes below and the other queries bound to a profile.
database::Query<std::vector<Rule>> ProfileAddedRules::query() {
  return database::RulesDao::linkedRules(*profileId_, foundation::RuleScene::added);
}

void ProfileAddedRules::writeRule(database::AppDatabase& db, const Rule& rule) {
  (void)db.rulesDao().putProfileAddedRule(*profileId_, rule);
}

void ProfileAddedRules::writeOrder(database::AppDatabase& db, std::string key, std::int64_t ruleId) {
  (void)db.rulesDao().setProfileAddedRuleOrder(*profileId_, std::move(key), ruleId);
}

database::Query<std::vector<std::int64_t>> ProfileDisabledRuleIds::query() {
  auto rules = database::RulesDao::linkedRules(*profileId_, foundation::RuleScene::disabled);
  database::Query<std::vector<std::int64_t>> q;
  // Takes over the tables of the wrapped rules query, as the ids are read from the same data.
  q.tables = rules.tables;
  // The inner function is copied into the closure, because the local query object is gone by the
  // time it runs. Its error is passed on unchanged.
  q.run = [run = rules.run](database::Session& s) -> krav::Result<std::vector<std::int64_t>> {
    auto r = run(s);
    if (!r) return r.error();
    std::vector<std::int64_t> ids;
    ids.reserve(r->size());
    for (const auto& rule : *r) ids.push_back(rule.id);
    return ids;
  };
  return q;
}

database::Query<std::vector<Rule>> AddedRuleStream::query() {
  return database::RulesDao::rulesOfProfile(*profileId_);
}

// ---- Scripts ----

std::vector<Script> Scripts::currentScriptList() const {
  const auto& s = state();
  return s.hasData() ? *s.value : std::vector<Script>{};
}

krav::Result<Script> Scripts::create(const std::string& label) {
  auto id = foundation::SnowflakeIdGenerator::instance().nextId();
  if (!id) return id.error();
  Script s;
  s.id = *id;
  s.label = label;
  s.lastUpdateTime = foundation::DateTime::now();
  return s;
}

// Replaces a script with the same id in place and appends a new one, unlike rules, which enter at
// the front.
void Scripts::upsert(const Script& script) {
  auto list = currentScriptList();
  auto it = std::find_if(list.begin(), list.end(), [&](const Script& s) { return s.id == script.id; });
  if (it != list.end()) *it = script;
  else list.push_back(script);
  setScripts(std::move(list));
  (void)ref().read(appDatabaseProvider)->scriptsDao().putScript(script);
}

// Compares exactly, upper and lower case included, and sees only the loaded list: while that is
// loading or failed the answer is false.
bool Scripts::hasLabel(std::string_view label) const {
  auto list = currentScriptList();
  return std::any_of(list.begin(), list.end(), [&](const Script& s) { return s.label == label; });
}

void Scripts::removeById(std::int64_t id) {
  auto list = currentScriptList();
  auto it = std::find_if(list.begin(), list.end(), [&](const Script& s) { return s.id == id; });
  // An id that is not in the loaded list changes neither the state nor the database.
  if (it == list.end()) return;
  list.erase(it);
  setScripts(std::move(list));
  (void)ref().read(appDatabaseProvider)->scriptsDao().deleteScript(id);
}

// Publishes in memory only; storing is up to the caller, as upsert and removeById do after it.
void Scripts::setScripts(std::vector<Script> list) {
  setState(AsyncValue<std::vector<Script>>::data(std::move(list)));
}

database::Query<std::vector<Script>> Scripts::query() { return database::ScriptsDao::selectAllScripts(); }

}  // namespace tarvix::state
