// The providers page as QML sees it: the sections' model and the card and
// page actions, with what those actions show passed on as signals.
#pragma once

#include "pages/providers/providers_model.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvix::pages::providers {

class ProvidersController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ model CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  explicit ProvidersController(QObject* parent = nullptr);
  QObject* model() { return &model_; }
  int count() const { return model_.rowCount(); }

  // The card's Sync (HTTP providers only) and Upload, the page's update all.
  Q_INVOKABLE void sync(const QString& name);
  Q_INVOKABLE void upload(const QString& name);
  Q_INVOKABLE void updateAll();

 signals:
  void countChanged();
  // [{ name, message }]: one dialog after all updates ended.
  void failuresRequested(const QVariantList& failures);
  void messageRequested(const QString& title, const QString& text);

 private:
  void attach();
  ProvidersModel model_;
};

}  // namespace tarvix::pages::providers
