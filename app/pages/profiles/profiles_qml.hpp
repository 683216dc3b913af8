// The profiles page as QML sees it: the list model of the cards, the page's
// controller (select, update one or all, delete, copy link, preview, sort),
// the sort sheet's working copy, and the profile edit page's controller.
// Profile ids are 64-bit snowflakes: QML gets and passes them as texts.
#pragma once

#include "foundation/profile.hpp"
#include "pages/profiles/page_services.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/QJSValue>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarvix::pages::profiles {

// One failure of a bulk update: the profile's display label and the error.
struct UpdateFailure {
  std::string name;
  std::string message;
};

// The cards: one row per profile in stored order. A replaced profile with
// the same ids in the same order changes only its row; any other change
// of the list resets the model.
class ProfilesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    ProfileIdRole = Qt::UserRole + 1,
    LabelRole,
    UrlRole,
    IsUrlRole,
    IsCurrentRole,
    IsUpdatingRole,
    SubscriptionInfoRole,
    TimeTextRole,
  };
  using QAbstractListModel::QAbstractListModel;
  ~ProfilesModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  // Follows the container: the list, the current id and each row's busy
  // flag (subscribed while the row is there). Null detaches.
  void attach(state::Container* container);

  void setProfiles(const std::vector<foundation::Profile>& profiles);
  void setCurrentId(std::optional<std::int64_t> id);
  void setBusy(std::int64_t id, bool busy);
  bool isBusy(std::int64_t id) const;
  const std::vector<foundation::Profile>& profiles() const { return rows_; }
  // Full resets so far (a test's and a benchmark's measure).
  int resets() const { return resets_; }
  // Rows whose busy flag is followed.
  std::size_t busySubscriptions() const { return busySubs_.size(); }

 signals:
  void countChanged();

 private:
  void followBusyFlags();

  std::vector<foundation::Profile> rows_;
  std::optional<std::int64_t> currentId_;
  std::map<std::int64_t, bool> busy_;
  state::Container* container_ = nullptr;
  std::vector<state::ProviderSubscription> subs_;
  std::map<std::int64_t, state::ProviderSubscription> busySubs_;
  int resets_ = 0;
};

class ProfilesPageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ProfilesModel* model READ model CONSTANT)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(bool updatingAll READ updatingAll NOTIFY updatingAllChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  explicit ProfilesPageController(QObject* parent = nullptr);
  ~ProfilesPageController() override;

  ProfilesModel* model() { return &model_; }
  bool isLoading() const { return isLoading_; }
  bool updatingAll() const { return updatingAll_; }
  // The app controller's services are there (actions do something).
  bool ready() const { return ProfilesPageHub::instance().services() != nullptr; }

  // max(1, floor(width / 280)).
  Q_INVOKABLE static int columnsFor(qreal width);
  Q_INVOKABLE void select(const QString& id);
  // Every URL profile of the list shown, at once; the failures, when there
  // are any, come through failuresReady after the last one ended. A press
  // while a run goes does nothing.
  Q_INVOKABLE void updateAllProfiles();
  Q_INVOKABLE void updateProfileFromMenu(const QString& id);
  Q_INVOKABLE void deleteProfile(const QString& id);
  // Puts the URL on the clipboard; false for a file profile.
  Q_INVOKABLE bool copyProfileUrl(const QString& id);
  // done(title, yamlText) once the final configuration is built, unless
  // this controller went meanwhile.
  Q_INVOKABLE void previewProfile(const QString& id, const QJSValue& done);
  // The stored order becomes the ids' order (only changed rows written).
  Q_INVOKABLE void setProfilesOrder(const QStringList& ids);
  // [{ profileId, label }] in list order: the sort sheet's starting copy.
  Q_INVOKABLE QVariantList sortItems() const;

  // The run behind updateAllProfiles, for callers that wait.
  QCoro::Task<std::vector<UpdateFailure>> runUpdateAll(std::vector<foundation::Profile> shown);

 signals:
  void isLoadingChanged();
  void updatingAllChanged();
  void readyChanged();
  // [{ name, message }] in list order, URL queries redacted.
  void failuresReady(const QVariantList& failures);

 private:
  void attach();
  std::optional<foundation::Profile> find(const QString& id) const;

  ProfilesModel model_;
  bool isLoading_ = false;
  bool updatingAll_ = false;
  state::ProviderSubscription loadingSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The sort sheet's working copy: moves change only this copy.
class ProfilesSortModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { ProfileIdRole = Qt::UserRole + 1, LabelRole, IsFirstRole, IsLastRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(items_.size()); }

  // [{ profileId, label }].
  Q_INVOKABLE void load(const QVariantList& items);
  // A drop from `from` to the gap before `to` (to may be count): when from
  // is less than to, to is reduced by 1; then the item moves there.
  Q_INVOKABLE void moveItem(int from, int to);
  Q_INVOKABLE QStringList ids() const;

 signals:
  void countChanged();

 private:
  struct Item {
    QString id;
    QString label;
  };
  std::vector<Item> items_;
};

// The profile edit page: the form's starting values and checks, the file
// item (size and age), Upload, the text for the editor and its check by
// the core, and the save.
class ProfileEditController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY opened)
  Q_PROPERTY(QString labelText READ labelText NOTIFY opened)
  Q_PROPERTY(QString urlText READ urlText NOTIFY opened)
  Q_PROPERTY(QString intervalText READ intervalText NOTIFY opened)
  Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY opened)
  Q_PROPERTY(bool isUrl READ isUrl NOTIFY opened)
  Q_PROPERTY(QString editorTitle READ editorTitle NOTIFY opened)
  Q_PROPERTY(bool hasFileInfo READ hasFileInfo NOTIFY fileInfoChanged)
  Q_PROPERTY(QString fileInfoText READ fileInfoText NOTIFY fileInfoChanged)
  Q_PROPERTY(bool hasPendingContent READ hasPendingContent NOTIFY pendingChanged)
  Q_PROPERTY(QString editedFileText READ editedFileText NOTIFY pendingChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit ProfileEditController(QObject* parent = nullptr);
  ~ProfileEditController() override;

  QString profileId() const { return profile_ ? QString::number(profile_->id) : QString(); }
  void setProfileId(const QString& id);
  // Opens on a profile record directly (tests; the page passes the id).
  void open(foundation::Profile profile);
  QString labelText() const;
  QString urlText() const;
  QString intervalText() const;
  bool autoUpdate() const { return profile_ && profile_->autoUpdate; }
  bool isUrl() const { return profile_ && !profile_->url.empty(); }
  // The profile's label when not blank, else its id.
  QString editorTitle() const;
  bool hasFileInfo() const { return fileSize_.has_value(); }
  QString fileInfoText() const;
  bool hasPendingContent() const { return pending_.has_value(); }
  QString editedFileText() const { return edited_ ? QString::fromStdString(*edited_) : QString(); }
  bool busy() const { return busy_; }
  const std::optional<std::string>& pendingBytes() const { return pending_; }

  // The form's checks: the message, or empty when the text passes.
  Q_INVOKABLE static QString validateName(const QString& text);
  Q_INVOKABLE static QString validateUrl(const QString& text);
  Q_INVOKABLE static QString validateUpdateInterval(const QString& text);

  // Size and last change of the stored file; none when it does not exist.
  Q_INVOKABLE void loadProfileFileInfo();
  // Upload: the picked file's bytes become the pending content (checked by
  // the core when saving). False when nothing was picked.
  Q_INVOKABLE bool pickProfileFile();
  // The text the editor opens with: the last accepted one, else the stored
  // file decrypted; an error text through done(text, error).
  Q_INVOKABLE void loadEditorText(const QJSValue& done);
  // The editor's save: the core checks the text; done(error) with an
  // empty error only when the core accepted it. A check that could not
  // run is an error too: the editor then stays open.
  Q_INVOKABLE void validateProfileText(const QString& text, const QJSValue& done);
  // The editor closed with an accepted text: it is the pending content.
  Q_INVOKABLE void acceptEditedText(const QString& text);
  // Whether saving must first ask to switch auto update off.
  Q_INVOKABLE bool asksToDisableAutoUpdate(const QString& url, bool autoUpdate) const;
  // The save (the form already checked): done(ok, error). ok: the page
  // may close. disableAutoUpdate is the answer to the question above.
  Q_INVOKABLE void save(const QString& label, const QString& url, bool autoUpdate, const QString& interval,
                        bool disableAutoUpdate, const QJSValue& done);

  // The steps behind the invokables, for callers that wait.
  QCoro::Task<krav::Result<std::string>> checkText(std::string text);
  QCoro::Task<krav::Status> runSave(QString label, QString url, bool autoUpdate, QString interval,
                                    bool disableAutoUpdate);
  // Tests: the download a URL change starts waits this long first.
  void setUrlChangeDelay(std::chrono::milliseconds d) { urlChangeDelay_ = d; }

 signals:
  void opened();
  void fileInfoChanged();
  void pendingChanged();
  void busyChanged();

 private:
  void setFileInfo(std::optional<std::int64_t> size, std::optional<foundation::DateTime> modified);
  void setBusy(bool busy);

  std::optional<foundation::Profile> profile_;
  std::optional<std::int64_t> fileSize_;
  std::optional<foundation::DateTime> fileModified_;
  std::optional<std::string> pending_;
  std::optional<std::string> edited_;
  bool busy_ = false;
  std::chrono::milliseconds urlChangeDelay_{300};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::profiles
