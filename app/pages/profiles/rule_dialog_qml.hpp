// The rule dialog's confirm: the form's fields checked and made one rule
// line (type, content, target, then "src" and "no-resolve" for the types
// that carry them), returned as the rule to store: a new one with a fresh
// id, or the edited one with its id and order kept.
//
// A RULE-SET or SUB-RULE line opened for editing (the dialog never makes
// one) keeps its provider or sub-rule: the form shows that field empty, and
// an empty field on confirm stands for the line's own value; a typed one
// replaces it.
#pragma once

#include "foundation/profile.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

namespace tarvix::pages::profiles {

struct RuleDialogFields {
  std::string type;  // the keyword ("IP-CIDR")
  std::string content;
  std::string target;
  bool src = false;
  bool noResolve = false;
};

struct RuleDialogResult {
  // Empty when the field passes.
  std::string contentMessage;
  std::string targetMessage;
  // Set when both pass.
  std::optional<std::string> line;
};

// `original`: the line being edited, none when adding.
RuleDialogResult submitRuleFields(const RuleDialogFields& fields, const std::optional<std::string>& original);

class RuleDialogController : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  using QObject::QObject;
  // {contentMessage, targetMessage, rule} where rule ({id, value, order})
  // is present only when the fields pass. `rule` is the edited rule or null.
  Q_INVOKABLE QVariantMap submit(const QString& type, const QString& content, const QString& target, bool src,
                                 bool noResolve, const QVariant& rule) const;
};

}  // namespace tarvix::pages::profiles
