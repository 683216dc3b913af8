// What the app's benchmarks of Qt models share: one Qt application for the
// process, and the anchor model that only resets.
#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QCoreApplication>

#include <utility>
#include <vector>

namespace tarvix::bench {

// Made once, on the first call; lives until the process ends.
inline QCoreApplication& benchApp() {
  static int argc = 1;
  static char name[] = "tarvix_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// A model that only resets: the anchor the pages' row-keeping models are
// measured against.
template <class Item>
class ResetModel : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& = {}) const override { return int(items_.size()); }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  void setItems(std::vector<Item> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
  }

 private:
  std::vector<Item> items_;
};

}  // namespace tarvix::bench
