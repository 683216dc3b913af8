// The rule dialog's form state for QML (`RuleForm`): set `rule` (a rule
// object {id, value, order}, or null when adding) and the fields follow
// `initRuleForm`; a rule equal to the previous one leaves the fields as the
// user left them. `ruleType` is the keyword ("DOMAIN-SUFFIX"); the
// target choices are {value, label, enabled}. At creation the form is
// empty (no choices, flags off); it is first filled once its QML
// declaration is complete.
#pragma once

#include "widgets/rule_form.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class RuleFormQml : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(RuleForm)
  Q_PROPERTY(QVariant rule READ rule WRITE setRule NOTIFY ruleChanged)
  Q_PROPERTY(QString ruleType READ ruleType WRITE setRuleType NOTIFY changed)
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(QString target READ target WRITE setTarget NOTIFY changed)
  Q_PROPERTY(bool noResolve READ noResolve WRITE setNoResolve NOTIFY changed)
  Q_PROPERTY(bool src READ src WRITE setSrc NOTIFY changed)
  Q_PROPERTY(bool flagType READ flagType NOTIFY changed)
  Q_PROPERTY(QVariantList targetOptions READ targetOptions NOTIFY filled)
  Q_PROPERTY(QStringList ruleTypeOptions READ ruleTypeOptions CONSTANT)
  Q_PROPERTY(int initCount READ initCount NOTIFY filled)
 public:
  explicit RuleFormQml(QObject* parent = nullptr);
  void classBegin() override {}
  void componentComplete() override;

  QVariant rule() const { return rule_; }
  void setRule(const QVariant& rule);
  QString ruleType() const;
  void setRuleType(const QString& keyword);
  QString content() const { return QString::fromStdString(form_.content); }
  void setContent(const QString& text);
  QString target() const { return QString::fromStdString(form_.target); }
  void setTarget(const QString& text);
  bool noResolve() const { return form_.noResolve; }
  void setNoResolve(bool on);
  bool src() const { return form_.src; }
  void setSrc(bool on);
  bool flagType() const { return foundation::supportsNoResolve(form_.ruleType); }
  QVariantList targetOptions() const;
  QStringList ruleTypeOptions() const;
  // How often the form was filled from a rule: a test's way to see a
  // re-initialisation.
  int initCount() const { return initCount_; }

  Q_INVOKABLE void initRuleForm();

 signals:
  void ruleChanged();
  void changed();
  // The form was filled from a rule (or for a new one).
  void filled();

 private:
  QVariant rule_;
  RuleFormState form_;
  int initCount_ = 0;
  bool complete_ = false;
};

}  // namespace tarvix::widgets
