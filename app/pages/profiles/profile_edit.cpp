/*
 * Holds the edit state of one profile: a snapshot of the stored record, the new file content
 * waiting to be saved, the editor's text and the size and time shown for the file. Opening a
 * profile resets all of it, then picking a file or accepting edited text fills the pending
 * content, and saving decides from that content and the URL what is written. The slow steps run as
 * detached coroutines that share a flag with the controller, so an answer arriving after its
 * destruction is dropped. Services come from the hub and may be absent, so each use checks for
 * them.
 */
#include "core/controller.hpp"
#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "foundation/paths.hpp"
#include "l10n/l10n.hpp"
#include "pages/profiles/profiles_qml.hpp"
#include "pages/profiles/relative_time.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace tarvix::pages::profiles {

namespace f = foundation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMinute = 60'000'000;  // microseconds

// Whole minutes, or none for a text that is not a whole number (or one
// whose microseconds would not fit).
std::optional<std::int64_t> parseMinutes(const QString& text) {
  // The pattern is needed besides toLongLong, which skips surrounding spaces: " 5" would convert,
  // but is refused here.
  static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
  if (!whole.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 minutes = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  // The quotient rounds down to 153'722'867'280 minutes, so multiplying an accepted value by
  // kMinute cannot overflow in either sign.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kMinute;
  if (minutes > limit || minutes < -limit) return std::nullopt;
  return minutes;
}

// Integer division truncates toward zero, so a negative remainder takes one more off: 90 seconds
// give 1, and -90 seconds give -1 and then -2.
std::int64_t floorMinutes(std::chrono::microseconds d) {
  const std::int64_t us = d.count();
  std::int64_t q = us / kMinute;
  if (us % kMinute != 0 && us < 0) --q;
  return q;
}

std::optional<QString> strictUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  // The decoder converts only when its result becomes a QString, so the type is spelled out: with
  // auto, hasError would be asked before any byte was read.
  QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// The flag is read through the caller's own shared pointer, which stays valid after the controller
// is gone. A done that is not a function is ignored.
void callDone(const std::shared_ptr<bool>& alive, QJSValue done, const QJSValueList& args) {
  if (*alive && done.isCallable()) done.call(args);
}

}  // namespace

ProfileEditController::ProfileEditController(QObject* parent) : QObject(parent) {}

// Running coroutines hold copies of this pointer and check it before they touch the controller
// again.
ProfileEditController::~ProfileEditController() { *alive_ = false; }

// A text that is no number, a missing container or an id outside the list leaves the profile that
// was open before in place.
void ProfileEditController::setProfileId(const QString& id) {
  bool ok = false;
  const qint64 wanted = id.toLongLong(&ok);
  auto* c = ProfilesPageHub::instance().container();
  if (!ok || !c) return;
  for (const auto& p : c->read(state::profilesProvider))
    if (p.id == wanted) {
      // Passes a copy, so later changes of the published list do not alter the fields being
      // edited.
      open(p);
      return;
    }
}

// Everything left from the former profile is cleared before the first signal, so a handler reading
// the properties does not see a mix of two profiles. The file info is signalled once as empty and
// again when a file is found.
void ProfileEditController::open(f::Profile profile) {
  profile_ = std::move(profile);
  pending_.reset();
  edited_.reset();
  fileSize_.reset();
  fileModified_.reset();
  emit opened();
  emit pendingChanged();
  emit fileInfoChanged();
  loadProfileFileInfo();
}

QString ProfileEditController::labelText() const {
  return profile_ ? QString::fromStdString(profile_->label) : QString();
}
QString ProfileEditController::urlText() const { return profile_ ? QString::fromStdString(profile_->url) : QString(); }
QString ProfileEditController::intervalText() const {
  return profile_ ? QString::number(floorMinutes(profile_->autoUpdateDuration)) : QString();
}

// A label of blanks only counts as missing and gives way to the id; any other label is shown
// untrimmed.
QString ProfileEditController::editorTitle() const {
  if (!profile_) return {};
  if (!f::trimText(profile_->label).empty()) return QString::fromStdString(profile_->label);
  return QString::number(profile_->id);
}

QString ProfileEditController::fileInfoText() const {
  if (!fileSize_ || !fileModified_) return {};
  // The qualifier reaches the free function of this namespace, since the bare name would find this
  // member. For the same reason the other namespace is written as tarvix::profiles in this code.
  return profiles::fileInfoText(*fileSize_, *fileModified_, f::DateTime::now());
}

// Like the other two validators, returns an empty text for valid input and the message to show
// otherwise; runSave relies on that.
QString ProfileEditController::validateName(const QString& text) {
  if (text.isEmpty()) return l10n::L10n().profileNameNullValidationDesc();
  return {};
}

QString ProfileEditController::validateUrl(const QString& text) {
  static const QRegularExpression url(QStringLiteral("^(http|https|ftp)://"));
  if (text.isEmpty()) return l10n::L10n().profileUrlNullValidationDesc();
  if (!url.match(text).hasMatch()) return l10n::L10n().profileUrlInvalidValidationDesc();
  return {};
}

QString ProfileEditController::validateUpdateInterval(const QString& text) {
  if (text.isEmpty()) return l10n::L10n().profileAutoUpdateIntervalNullValidationDesc();
  if (!parseMinutes(text)) return l10n::L10n().profileAutoUpdateIntervalInvalidValidationDesc();
  return {};
}

void ProfileEditController::setFileInfo(std::optional<std::int64_t> size, std::optional<f::DateTime> modified) {
  fileSize_ = size;
  fileModified_ = modified;
  emit fileInfoChanged();
}

void ProfileEditController::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  emit busyChanged();
}

// Each early return leaves the info empty, as open has just reset it. The error_code overloads
// keep a file that vanishes between two calls from throwing.
void ProfileEditController::loadProfileFileInfo() {
  const auto* s = ProfilesPageHub::instance().services();
  if (!profile_ || !s || !s->paths) return;
  auto path = s->paths->profilePath(profile_->id);
  if (!path) return;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return;  // looking it up makes none
  const auto modified = fs::last_write_time(*path, ec);
  if (ec) return;
  const auto size = fs::file_size(*path, ec);
  if (ec) return;
  // The epoch of file_clock is up to the implementation, so the time goes through the system clock
  // before its microseconds are counted.
  const auto sys = std::chrono::file_clock::to_sys(modified);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sys.time_since_epoch()).count();
  setFileInfo(static_cast<std::int64_t>(size), f::DateTime::fromMicros(micros));
}

// Only holds the chosen bytes in memory; the profile's file is untouched until save. False covers
// a missing dialog, a cancelled one and a failed read, and just the failed read is told to the
// user.
bool ProfileEditController::pickProfileFile() {
  const auto* s = ProfilesPageHub::instance().services();
  if (!s || !s->openDialog) return false;
  auto picked = f::pickFile(s->openDialog, true);
  if (!picked) {
    if (s->notifyMessage) s->notifyMessage(picked.error().Message());
    return false;
  }
  if (!*picked || !(*picked)->bytes) return false;
  pending_ = std::move(*(*picked)->bytes);
  emit pendingChanged();
  // Info already shown switches to the pending bytes and the present time. A profile without a
  // stored file keeps showing none.
  if (fileSize_) setFileInfo(static_cast<std::int64_t>(pending_->size()), f::DateTime::now());
  return true;
}

void ProfileEditController::loadEditorText(const QJSValue& done) {
  const auto* s = ProfilesPageHub::instance().services();
  auto alive = alive_;
  // Text loaded or accepted earlier wins over the file, so reopening the editor does not lose an
  // edit that is not saved yet.
  if (edited_) {
    callDone(alive, done, {QJSValue(QString::fromStdString(*edited_)), QJSValue(QString())});
    return;
  }
  if (!profile_ || !s || !s->paths || !s->codec) return;
  auto path = s->paths->profilePath(profile_->id);
  std::error_code ec;
  // A profile without a file opens as an empty text with no error.
  if (!path || !fs::is_regular_file(*path, ec)) {
    callDone(alive, done, {QJSValue(QString()), QJSValue(QString())});
    return;
  }
  // Binary mode hands the codec the stored bytes without any line end conversion.
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto plain = s->codec->decode(bytes.str());
  if (!plain) {
    callDone(alive, done, {QJSValue(QString()), QJSValue(QString::fromStdString(plain.error().Message()))});
    return;
  }
  // Bytes that are not valid UTF-8 are refused rather than shown with replacement characters,
  // which a later save would write into the file.
  auto text = strictUtf8(*plain);
  if (!text) {
    callDone(alive, done, {QJSValue(QString()), QJSValue(QStringLiteral("the profile file is not UTF-8 text"))});
    return;
  }
  edited_ = text->toStdString();
  emit pendingChanged();
  callDone(alive, done, {QJSValue(*text), QJSValue(QString())});
}

// An error means the check could not be made; a value is the core's verdict, where an empty text
// stands for valid.
QCoro::Task<krav::Result<std::string>> ProfileEditController::checkText(std::string text) {
  auto services = ProfilesPageHub::instance().shared();
  if (!services || !services->paths || !services->core) co_return krav::Error::New("the core is not attached yet");
  auto temp = services->paths->tempFilePath();
  if (!temp) co_return temp.error();
  // Only the directory of the temp path is used here; the path given to the core is the copy's
  // own.
  auto copy = tarvix::profiles::PlainCopy::write(fs::path(*temp).parent_path().string(), text);
  if (!copy) co_return copy.error();
  auto ask = services->core->validateConfig(copy->path());
  // The copy must outlive this wait because the core was given its path. The inner block then
  // destroys it before the verdict is returned.
  auto verdict = co_await std::move(ask);
  { tarvix::profiles::PlainCopy gone = std::move(*copy); }
  co_return verdict;
}

void ProfileEditController::validateProfileText(const QString& text, const QJSValue& done) {
  auto alive = alive_;
  // The lambda captures nothing and takes all it needs as parameters: those live in the
  // coroutine's frame, while captures would die with the temporary closure at the first
  // suspension.
  core::detach([](ProfileEditController* self, std::shared_ptr<bool> alive, std::string text,
                  QJSValue done) -> QCoro::Task<void> {
    auto check = self->checkText(std::move(text));
    auto verdict = co_await std::move(check);
    // Only an answer of the core that says valid lets the text through:
    // a check that failed keeps the editor open with its error.
    QString error;
    if (!verdict) error = QString::fromStdString(verdict.error().Message());
    else error = QString::fromStdString(*verdict);
    callDone(alive, done, {QJSValue(error)});
  }(this, alive, text.toStdString(), done));
}

// Keeps the text twice: edited_ for reopening the editor, pending_ as the content save writes. It
// runs no check of its own.
void ProfileEditController::acceptEditedText(const QString& text) {
  edited_ = text.toStdString();
  pending_ = *edited_;
  emit pendingChanged();
  if (fileSize_) setFileInfo(static_cast<std::int64_t>(pending_->size()), f::DateTime::now());
}

// The answer matters only together with pending content: without it runSave returns before it
// looks at disableAutoUpdate.
bool ProfileEditController::asksToDisableAutoUpdate(const QString& url, bool autoUpdate) const {
  return pending_.has_value() && !url.isEmpty() && autoUpdate;
}

namespace {

// Owns its services and the record by value, since it may run on after the controller is gone. The
// save has already reported success by the time the download ends, so a failure can only be told
// through notifyMessage.
QCoro::Task<void> updateAfterUrlChange(std::shared_ptr<ProfilesPageServices> s, f::Profile edited,
                                       std::chrono::milliseconds delay) {
  auto* c = ProfilesPageHub::instance().container();
  if (c) co_await core::sleepFor(c->scheduler(), delay);
  auto run = s->profiles->updateProfile(std::move(edited), false);
  krav::Status st = co_await std::move(run);
  if (!st && s->notifyMessage) s->notifyMessage(st.error().Message());
}

}  // namespace

// Ends in one of three ways. Without pending content an unchanged URL stores the record at once,
// and a changed one starts the delayed download and returns success before it. With pending
// content the file is written first and the record stored only after that succeeded.
QCoro::Task<krav::Status> ProfileEditController::runSave(QString label, QString url, bool autoUpdate,
                                                         QString interval, bool disableAutoUpdate) {
  auto services = ProfilesPageHub::instance().shared();
  if (!services || !services->profiles || !profile_) co_return krav::Error::New("the profiles are not attached yet");
  if (!validateName(label).isEmpty()) co_return krav::Error::New(validateName(label).toStdString());
  // The stored URL decides the kind, not the typed one, so a file profile skips the URL and
  // interval checks.
  const bool urlProfile = !profile_->url.empty();
  if (urlProfile) {
    if (auto e = validateUrl(url); !e.isEmpty()) co_return krav::Error::New(e.toStdString());
    if (autoUpdate)
      if (auto e = validateUpdateInterval(interval); !e.isEmpty()) co_return krav::Error::New(e.toStdString());
  }
  // With auto update off the interval field is hidden and unchecked: a
  // text that is no whole number keeps the stored interval.
  std::chrono::microseconds duration = profile_->autoUpdateDuration;
  // "30" becomes 30 * 60'000'000 = 1'800'000'000 microseconds.
  if (auto minutes = parseMinutes(interval)) duration = std::chrono::microseconds(*minutes * kMinute);
  f::Profile edited = profile_->with(&f::Profile::label, label.toStdString())
                          .with(&f::Profile::url, url.toStdString())
                          .with(&f::Profile::autoUpdate, autoUpdate)
                          .with(&f::Profile::autoUpdateDuration, duration);
  const bool urlChanged = edited.url != profile_->url;
  if (!pending_) {
    if (urlChanged) {
      // The record is stored by the download, once it succeeded.
      core::detach(updateAfterUrlChange(services, std::move(edited), urlChangeDelay_));
    } else {
      services->profiles->saveProfileAndSelect(edited);
    }
    co_return krav::Status{};
  }
  if (disableAutoUpdate) edited = edited.with(&f::Profile::autoUpdate, false);
  // Taken before the wait, after which the controller may be gone. The services are held by this
  // coroutine, so the record is still stored when the page closes meanwhile.
  auto alive = alive_;
  setBusy(true);
  auto write = services->profiles->saveProfileFile(std::move(edited), *pending_);
  auto saved = co_await std::move(write);
  if (*alive) setBusy(false);
  // Returning here keeps pending_, so the user can save again without picking or editing anew.
  if (!saved) co_return saved.error();
  services->profiles->saveProfileAndSelect(*saved);
  if (*alive) {
    // Later saves start from the record that saveProfileFile returned, not from the one opened at
    // first.
    profile_ = *saved;
    pending_.reset();
    emit pendingChanged();
  }
  co_return krav::Status{};
}

void ProfileEditController::save(const QString& label, const QString& url, bool autoUpdate, const QString& interval,
                                 bool disableAutoUpdate, const QJSValue& done) {
  // busy_ is set only while a file is being written; a second save in that time is dropped.
  if (busy_) return;
  auto alive = alive_;
  core::detach([](ProfileEditController* self, std::shared_ptr<bool> alive, QString label, QString url,
                  bool autoUpdate, QString interval, bool disable, QJSValue done) -> QCoro::Task<void> {
    auto run = self->runSave(label, url, autoUpdate, interval, disable);
    krav::Status st = co_await std::move(run);
    callDone(alive, done, {QJSValue(bool(st)), QJSValue(st ? QString() : QString::fromStdString(st.error().Message()))});
  }(this, alive, label, url, autoUpdate, interval, disableAutoUpdate, done));
}

}  // namespace tarvix::pages::profiles
