/*
 * Keeps secrets by key, either in the platform's keyring through QtKeychain or in a map in memory.
 * Each keyring call checks for an application object, creates a job for the service and key, and
 * passes it to runJob, which turns the asynchronous job into a blocking call with a time limit.
 * The outcome is then read in a fixed order: time-out first, then a missing entry where that is no
 * failure, then other errors.
 */
#include "state/secret_store.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

namespace tarvix::state {

namespace {

// `error` starts as NoError, so it means something only when `finished` is true. A caller that
// skipped that check would take a timed-out read for a stored empty secret.
struct JobOutcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  std::string errorText;
  QByteArray data;
};

// Starts the job and waits for it on a local event loop, at most `timeout`.
// The job deletes itself when it ends, also after we stopped waiting: the
// loop is the receiver of its signal, so nothing of ours is touched then.
template <class Job>
JobOutcome runJob(Job* job, std::chrono::milliseconds timeout) {
  JobOutcome out;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // The results are copied out inside the handler, because the job deletes itself once it has
  // finished. Only a read job has binaryData, hence the compile-time branch.
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&out, &loop](QKeychain::Job* j) {
    out.finished = true;
    out.error = j->error();
    out.errorText = j->errorString().toStdString();
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
      if (j->error() == QKeychain::NoError) out.data = static_cast<Job*>(j)->binaryData();
    }
    loop.quit();
  });
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  timer.start(timeout);
  job->start();
  // A quit before exec has no effect, so a job that ended within start() would otherwise leave the
  // loop waiting for the timer. User input is held back during the wait, but timers and posted
  // events still run, so other code of this thread may run before the call returns.
  if (!out.finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return out;
}

::krav::Status needApplication() {
  // Checked before a job is allocated, so this early return leaves nothing to delete.
  if (QCoreApplication::instance() == nullptr)
    return krav::errorf("secret store: no QCoreApplication runs on this process");
  return {};
}

krav::Error timeoutError(std::string_view op, std::string_view key, std::chrono::milliseconds t) {
  return krav::Error::New(fmt::format("secret store: {} of \"{}\" timed out after {} ms", op, key, t.count()),
                          krav::ErrorKind::Timeout);
}

krav::Error jobError(std::string_view op, std::string_view key, const JobOutcome& o) {
  return krav::errorf("secret store: {} of \"{}\" failed: {}", op, key, o.errorText);
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

krav::Result<std::optional<foundation::Secret>> KeychainSecretStore::read(std::string_view key) {
  if (auto st = needApplication(); !st) return st.error();
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
  // The length is passed along because a string_view need not end in a zero byte.
  job->setKey(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  JobOutcome o = runJob(job, timeout_);
  if (!o.finished) return timeoutError("read", key, timeout_);
  // A missing entry is an answer, not a failure: the caller gets a successful result holding none.
  if (o.error == QKeychain::EntryNotFound) return std::optional<foundation::Secret>();
  if (o.error != QKeychain::NoError) return jobError("read", key, o);
  return std::optional<foundation::Secret>(foundation::Secret(o.data.toStdString()));
}

::krav::Status KeychainSecretStore::write(std::string_view key, const foundation::Secret& value) {
  if (auto st = needApplication(); !st) return st;
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  const std::string& bytes = value.reveal();
  // Stored as bytes with an explicit size, so zero bytes inside the value survive; read takes it
  // back through binaryData.
  job->setBinaryData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  JobOutcome o = runJob(job, timeout_);
  if (!o.finished) return timeoutError("write", key, timeout_);
  if (o.error != QKeychain::NoError) return jobError("write", key, o);
  return {};
}

::krav::Status KeychainSecretStore::remove(std::string_view key) {
  if (auto st = needApplication(); !st) return st;
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  JobOutcome o = runJob(job, timeout_);
  if (!o.finished) return timeoutError("delete", key, timeout_);
  // The wanted end state is reached whether the entry was deleted or never there.
  if (o.error == QKeychain::EntryNotFound || o.error == QKeychain::NoError) return {};
  return jobError("delete", key, o);
}

krav::Result<std::optional<foundation::Secret>> MemorySecretStore::read(std::string_view key) {
  std::lock_guard lock(mu_);
  // The map's transparent comparator finds a string_view without building a string first.
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<foundation::Secret>();
  return std::optional<foundation::Secret>(it->second);
}

::krav::Status MemorySecretStore::write(std::string_view key, const foundation::Secret& value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), value);
  return {};
}

::krav::Status MemorySecretStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return {};
}

}  // namespace tarvix::state
