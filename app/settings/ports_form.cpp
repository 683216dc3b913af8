/*
 * Turns the texts of five port fields into numbers, checks them and writes them into a
 * configuration copy. parsePortNumber() is the one reader behind both checkPortField() and
 * withPorts(), so a text means the same number in each. The position in PortTexts ties a field to
 * its port throughout.
 */
#include "settings/ports_form.hpp"

#include "l10n/l10n_delegate.hpp"

#include <limits>

namespace tarvix::settings {

namespace {
std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::int64_t> parsePortNumber(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches blank text and a sign with nothing after it.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits, but for an 8 the limit drops to 922337203685477579 and the text is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<std::string> checkPortField(PortField field, const std::string& label, const PortTexts& texts) {
  auto& t = l10n::appL10n();
  const auto index = std::size_t(field);
  const std::string& value = texts[index];
  if (value.empty()) return t.emptyTip(QString::fromStdString(label)).toStdString();
  const auto number = parsePortNumber(value);
  if (!number) return t.numberTip(QString::fromStdString(label)).toStdString();
  // Zero returns before the conflict check, so several optional ports may be 0 at once.
  if (field != PortField::mixed && *number == 0) return std::nullopt;
  // Both ends are allowed: 1024 and 49151 pass, 1023 and 49152 do not.
  if (*number < 1024 || *number > 49151) return t.portTip(QString::fromStdString(label)).toStdString();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == index) continue;
    const auto other = parsePortNumber(texts[i]);
    const bool same = other ? *other == *number : trimmed(texts[i]) == trimmed(value);
    if (same) return t.portConflictTip().toStdString();
  }
  return std::nullopt;
}

PortTexts portTexts(const foundation::VortaConfig& c) {
  // This order has to match PortField and the indices in withPorts().
  return {std::to_string(c.mixedPort), std::to_string(c.port), std::to_string(c.socksPort),
          std::to_string(c.redirPort), std::to_string(c.tproxyPort)};
}

std::optional<foundation::VortaConfig> withPorts(const foundation::VortaConfig& c, const PortTexts& texts) {
  std::array<std::int64_t, 5> v{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto n = parsePortNumber(texts[i]);
    // One unreadable text refuses the whole set. Range and conflicts are not looked at, so
    // checkPortField() has to run on each field first.
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  using f = foundation::VortaConfig;
  return c.with(&f::mixedPort, v[0]).with(&f::port, v[1]).with(&f::socksPort, v[2]).with(&f::redirPort, v[3])
      .with(&f::tproxyPort, v[4]);
}

}  // namespace tarvix::settings
