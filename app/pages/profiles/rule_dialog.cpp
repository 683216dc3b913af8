/*
 * Turns the rule form's fields into one rule line and wraps it for QML. The controller's submit
 * converts the QML values, takes the edited rule's "value" as the original line and calls
 * submitRuleFields, which checks the fields, fills a parsed rule and formats it. A rule is added
 * to the reply only when a line came back, so its presence tells QML that the form passed. Neither
 * step stores anything.
 */
#include "pages/profiles/rule_dialog_qml.hpp"

#include "foundation/enums.hpp"
#include "foundation/helpers.hpp"
#include "l10n/l10n_delegate.hpp"
#include "widgets/rule_form.hpp"

namespace tarvix::pages::profiles {

namespace f = foundation;

RuleDialogResult submitRuleFields(const RuleDialogFields& fields, const std::optional<std::string>& original) {
  auto& l = l10n::appL10n();
  // A keyword that is not recognised is handled as DOMAIN.
  const auto type = widgets::ruleTypeOfKeyword(fields.type).value_or(f::RuleAction::DOMAIN);
  std::optional<f::ParsedRule> before;
  if (original) before = widgets::parseRuleText(*original);
  const bool keepsProvider = type == f::RuleAction::RULE_SET && before && before->ruleAction == type &&
                             before->ruleProvider && !before->ruleProvider->empty();
  const bool keepsSubRule = type == f::RuleAction::SUB_RULE && before && before->ruleAction == type &&
                            before->subRule && !before->subRule->empty();
  RuleDialogResult out;
  if (fields.content.empty() && !keepsProvider) out.contentMessage = l.emptyTip(l.content()).toStdString();
  if (fields.target.empty() && !keepsSubRule) out.targetMessage = l.emptyTip(l.ruleTarget()).toStdString();
  // Both fields are checked before leaving, so both messages can show at once. Past this point an
  // empty content or target means the matching keeps flag was true, so `before` holds a value for
  // the dereferences below.
  if (!out.contentMessage.empty() || !out.targetMessage.empty()) return out;
  f::ParsedRule parsed;
  parsed.ruleAction = type;
  // Exactly as typed: nothing is trimmed.
  if (type == f::RuleAction::RULE_SET)
    parsed.ruleProvider = fields.content.empty() ? before->ruleProvider : fields.content;
  else
    parsed.content = fields.content;
  if (type == f::RuleAction::SUB_RULE)
    parsed.subRule = fields.target.empty() ? before->subRule : fields.target;
  else
    parsed.ruleTarget = fields.target;
  parsed.src = fields.src;
  parsed.noResolve = fields.noResolve;
  out.line = parsed.format();
  return out;
}

QVariantMap RuleDialogController::submit(const QString& type, const QString& content, const QString& target, bool src,
                                         bool noResolve, const QVariant& rule) const {
  const QVariantMap given = rule.isValid() && !rule.isNull() ? rule.toMap() : QVariantMap();
  std::optional<std::string> original;
  if (!given.isEmpty()) original = given.value(QStringLiteral("value")).toString().toStdString();
  auto result = submitRuleFields({type.toStdString(), content.toStdString(), target.toStdString(), src, noResolve},
                                 original);
  QVariantMap out{{QStringLiteral("contentMessage"), QString::fromStdString(result.contentMessage)},
                  {QStringLiteral("targetMessage"), QString::fromStdString(result.targetMessage)}};
  if (!result.line) return out;
  // Starting from the given map keeps its id and order; only "value" is replaced.
  QVariantMap made = given;
  if (given.isEmpty()) {
    auto id = f::SnowflakeIdGenerator::instance().nextId();
    if (!id) {
      out[QStringLiteral("contentMessage")] = QString::fromStdString(id.error().Message());
      return out;
    }
    // Ids are texts in QML: a snowflake does not fit a JavaScript number.
    made[QStringLiteral("id")] = QString::number(*id);
  }
  made[QStringLiteral("value")] = QString::fromStdString(*result.line);
  out[QStringLiteral("rule")] = made;
  return out;
}

}  // namespace tarvix::pages::profiles
