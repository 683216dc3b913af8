/*
 * Keeps a RuleFormState behind QML properties so that the rule dialog can bind to it. A new rule
 * refills the whole state, while the field setters edit it in place and signal only on a real
 * change, which stops two-way bindings from looping. Edits are not written back into the stored
 * rule.
 */
#include "widgets/rule_form_qml.hpp"

#include <QtCore/QVariantMap>

namespace tarvix::widgets {

RuleFormQml::RuleFormQml(QObject* parent) : QObject(parent) {}

void RuleFormQml::componentComplete() {
  // Set before filling, so that a rule assigned later refills at once; one assigned earlier was
  // only stored and is read now.
  complete_ = true;
  initRuleForm();
}

void RuleFormQml::setRule(const QVariant& rule) {
  // null and undefined both mean "adding".
  const auto normal = rule.isNull() || !rule.isValid() ? QVariant() : QVariant(rule.toMap());
  if (normal == rule_) return;
  rule_ = normal;
  emit ruleChanged();
  if (complete_) initRuleForm();
}

void RuleFormQml::initRuleForm() {
  if (rule_.isValid()) {
    // A rule without a "value" key yields an empty line, which still takes the editing path, not
    // the new-rule one. The named string keeps the view valid during the call.
    const auto line = rule_.toMap().value(QStringLiteral("value")).toString().toStdString();
    form_ = widgets::initRuleForm(std::string_view(line));
  } else {
    form_ = widgets::initRuleForm(std::nullopt);
  }
  ++initCount_;
  // Both signals are needed: the fields notify through changed, but targetOptions and initCount
  // through filled.
  emit changed();
  emit filled();
}

QString RuleFormQml::ruleType() const { return QString::fromUtf8(ruleKeyword(form_.ruleType)); }

void RuleFormQml::setRuleType(const QString& keyword) {
  const auto type = ruleTypeOfKeyword(keyword.toStdString());
  if (!type || *type == form_.ruleType) return;
  form_.ruleType = *type;
  emit changed();
}

void RuleFormQml::setContent(const QString& text) {
  auto value = text.toStdString();
  if (value == form_.content) return;
  form_.content = std::move(value);
  emit changed();
}

void RuleFormQml::setTarget(const QString& text) {
  auto value = text.toStdString();
  if (value == form_.target) return;
  form_.target = std::move(value);
  emit changed();
}

void RuleFormQml::setNoResolve(bool on) {
  if (on == form_.noResolve) return;
  form_.noResolve = on;
  emit changed();
}

void RuleFormQml::setSrc(bool on) {
  if (on == form_.src) return;
  form_.src = on;
  emit changed();
}

QVariantList RuleFormQml::targetOptions() const {
  QVariantList out;
  for (const auto& o : form_.targetOptions)
    out.push_back(QVariantMap{{QStringLiteral("value"), QString::fromStdString(o.value)},
                              {QStringLiteral("label"), QString::fromStdString(o.label)},
                              {QStringLiteral("enabled"), o.enabled}});
  return out;
}

QStringList RuleFormQml::ruleTypeOptions() const {
  QStringList out;
  for (auto t : widgets::ruleTypeOptions()) out.push_back(QString::fromUtf8(ruleKeyword(t)));
  return out;
}

}  // namespace tarvix::widgets
