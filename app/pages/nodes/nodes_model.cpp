/*
 * Keeps the node rows for the view and picks the smallest model change that shows a new list, so a
 * changed delay does not rebuild the view. It also holds the shared hub through which pages get
 * their services and the exit-country loader that belongs to them.
 */
#include "pages/nodes/nodes_model.hpp"

namespace tarvix::pages::nodes {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
  const NodeRow& r = rows_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return qs(r.name);
    case TypeRole: return qs(r.type);
    case SelectedRole: return r.selected;
    // Only a missing delay gives an invalid value; 0 and negative numbers reach the view as they
    // are.
    case DelayRole: return r.delay ? QVariant(qlonglong(*r.delay)) : QVariant();
    case ExitCountryRole: return r.exitCountry ? qs(*r.exitCountry) : QString();
    default: return {};
  }
}

QHash<int, QByteArray> NodeListModel::roleNames() const {
  return {{NameRole, "name"},
          {TypeRole, "type"},
          {SelectedRole, "selected"},
          {DelayRole, "delay"},
          {ExitCountryRole, "exitCountry"}};
}

void NodeListModel::apply(std::vector<NodeRow> rows) {
  // Comparing the sizes first keeps the loop from indexing past the end of the old rows.
  bool same = rows.size() == rows_.size();
  for (std::size_t i = 0; same && i < rows.size(); ++i)
    same = rows[i].name == rows_[i].name && rows[i].type == rows_[i].type;
  if (!same) {
    reset(std::move(rows));
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Name and type are known to be equal here, so a row that differs does so in at least one of
    // the three roles below. The list is thus never empty, which Qt would take as "all roles
    // changed".
    if (rows[i] == rows_[i]) continue;
    QList<int> roles;
    if (rows[i].selected != rows_[i].selected) roles << SelectedRole;
    if (rows[i].delay != rows_[i].delay) roles << DelayRole;
    if (rows[i].exitCountry != rows_[i].exitCountry) roles << ExitCountryRole;
    rows_[i] = std::move(rows[i]);
    emit dataChanged(index(int(i)), index(int(i)), roles);
  }
}

void NodeListModel::reset(std::vector<NodeRow> rows) {
  // Taken before the move, which replaces the old rows.
  const bool countChange = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (countChange) emit countChanged();
}

NodeListHub& NodeListHub::instance() {
  static NodeListHub hub;
  return hub;
}

void NodeListHub::install(std::shared_ptr<NodeListServices> services) {
  services_ = std::move(services);
  loader_.reset();
  // The loader is made anew with each install, and the signal comes last, so listeners see the
  // services and their loader together.
  if (services_ && services_->exitCountry) loader_ = std::make_unique<proxies::ExitCountryLoader>(services_->exitCountry);
  emit servicesChanged();
}

}  // namespace tarvix::pages::nodes
