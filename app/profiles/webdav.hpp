// The WebDAV side of backups: a small client over Qt Network (probe,
// folder creation, streamed upload and download; Basic or Digest as the
// server asks; 302 followed without credentials to another origin) and the
// page's "Backup" and "Restore" actions of the remote section.
#pragma once

#include "common/result.hpp"
#include "foundation/settings.hpp"
#include "profiles/dav_auth.hpp"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::core {
class Notices;
}

namespace tarvix::profiles {

class Backups;
enum class RestoreOption;

inline constexpr std::string_view kDavFolder = "/Tessarvind";

struct DavTimeouts {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds send{60000};
  std::chrono::milliseconds receive{60000};
};

class DavClient {
 public:
  explicit DavClient(foundation::DAVProps props, DavTimeouts timeouts = {});
  ~DavClient();
  DavClient(const DavClient&) = delete;
  DavClient& operator=(const DavClient&) = delete;

  const std::string& baseUrl() const { return base_; }
  // "/Tessarvind/<file name>".
  std::string webDavBackupPath() const;

  // OPTIONS "/" answered with 200; never fails.
  QCoro::Task<bool> ping();
  // MKCOL of the path as "/.../"; 201 or 405 (there already).
  QCoro::Task<krav::Status> createFolder(std::string path);
  // OPTIONS, the parent folder (every level on 409), then a streamed PUT.
  QCoro::Task<krav::Status> uploadFile(std::string localPath, std::string remotePath);
  // OPTIONS, then GET streamed into the local file (created or emptied).
  QCoro::Task<krav::Status> downloadFile(std::string remotePath, std::string localPath);

  struct Response {
    int status = 0;
    std::string wwwAuthenticate;
    std::string location;
  };
  // One request with authentication and redirects; a body from `upload`
  // (a local file), a 200 body into `download`.
  QCoro::Task<krav::Result<Response>> request(std::string method, std::string path,
                                              std::optional<std::string> upload = std::nullopt,
                                              std::optional<std::string> download = std::nullopt);

 private:
  struct Auth;
  foundation::DAVProps props_;
  DavTimeouts timeouts_;
  std::string base_;
  std::unique_ptr<Auth> auth_;
};

// The remote folder, then the archive uploaded over the remote file.
QCoro::Task<krav::Status> uploadBackup(DavClient& client, std::string archivePath);
// The remote folder, then the remote file into backup.zip.
QCoro::Task<krav::Status> downloadBackup(DavClient& client, Backups& backups);

// The page's remote actions: true when the success message was shown.
QCoro::Task<bool> backupToDav(DavClient& client, Backups& backups, core::Notices& notices);
QCoro::Task<bool> restoreFromDav(DavClient& client, Backups& backups, core::Notices& notices,
                                 std::function<std::optional<RestoreOption>()> chooseOption);

}  // namespace tarvix::profiles
