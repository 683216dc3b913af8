// The external dashboard: the archive is downloaded beside the dashboard
// folder, unpacked into a fresh folder there and swapped in whole, so a
// failure at any step leaves the installed dashboard as it was, and two
// runs never share a temporary folder.
#include "common/context.hpp"
#include "common/defer.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/http/download.hpp"
#include "component/resource/blocking.hpp"
#include "component/updater/archive.hpp"
#include "component/updater/files.hpp"
#include "component/updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace krav::component::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Published dashboards are a few megabytes packed and a few tens unpacked.
constexpr uint64_t kMaxArchive = uint64_t(128) << 20;
constexpr detail::ArchiveLimits kLimits{.maxEntries = 65536, .maxUnpacked = uint64_t(512) << 20};

bool HasEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Whether inner is outer or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The dashboard folder is emptied on every install: it must not be the
// home directory, a SAFE_PATHS folder or hold one of them.
Error CheckFolder(const fs::path& dir) {
  for (const auto& root : homePaths().SafePaths()) {
    if (root.empty()) continue;
    if (Within(Canonical(root), dir))
      return errorf("the dashboard folder {} holds the permitted folder {}", dir.string(), root);
  }
  return {};
}

std::string Head(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char buf[4] = {};
  in.read(buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(in.gcount()));
}

// Unpacks the archive beside dir and puts the result in dir's place.
Error Install(const std::string& archiveFile, const fs::path& dir) {
  const auto type = detail::DetectType(Head(archiveFile));
  log::Debugln("compression Type: {}", detail::TypeText(type));
  const std::string unpack = detail::TempBeside(dir.string(), "unpack");
  if (::mkdir(unpack.c_str(), 0755) != 0)
    return errorf("can't extract compressed file: mkdir {}: {}", unpack, std::strerror(errno));
  Defer removeUnpack([unpack] {
    std::error_code ec;
    fs::remove_all(unpack, ec);
  });
  log::Debugln("extractedFolder: {}", unpack);
  if (auto err = detail::ExtractFile(archiveFile, type, unpack, kLimits))
    return wrapf(err, "can't extract compressed file: {}", err);

  // An archive that wraps everything in one top folder is installed
  // without it.
  fs::path root = unpack;
  {
    std::error_code ec;
    fs::directory_iterator it(unpack, ec), end;
    if (!ec && it != end) {
      fs::path only = it->path();
      const bool isDir = it->is_directory(ec) && !it->is_symlink(ec);
      if (isDir && ++it == end) {
        log::Debugln("match the singleRoot: {}", only.string());
        root = only;
      }
    }
  }
  ::chmod(root.c_str(), 0755);

  // Swaps of any updater, one at a time: two runs that overlap both
  // install whole, one after the other.
  static std::mutex swapMu;
  std::lock_guard swapping(swapMu);
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(dir, ec));
  std::string old;
  if (exists) {
    old = detail::TempBeside(dir.string(), "old");
    log::Debugln("cleanupFolder: {}", dir.string());
    if (::rename(dir.c_str(), old.c_str()) != 0)
      return errorf("cleanup exist file error: rename {}: {}", dir.string(), std::strerror(errno));
  } else {
    log::Infoln("dir {} does not exist, creating", dir.string());
  }
  log::Debugln("moveFolder from {} to {}", root.string(), dir.string());
  if (::rename(root.c_str(), dir.c_str()) != 0) {
    int e = errno;
    if (exists) ::rename(old.c_str(), dir.c_str());  // the old dashboard back in place
    return errorf("move UI folder failed: rename {}: {}", root.string(), std::strerror(e));
  }
  if (exists) {
    fs::remove_all(old, ec);
    if (ec) log::Warnln("can't remove the previous dashboard {}: {}", old, ec.message());
  }
  return {};
}

}  // namespace

awaitable<void> UIUpdater::AutoDownloadUI() {
  auto held = co_await mu_.Lock();
  if (!autoDownload_) co_return;
  if (HasEntries(dir_)) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  if (auto err = co_await downloadUI()) log::Errorln("Error downloading UI: {}", err);
}

awaitable<Error> UIUpdater::DownloadUI() {
  auto held = co_await mu_.Lock();
  co_return co_await downloadUI();
}

awaitable<Error> UIUpdater::downloadUI() {
  if (url_.empty()) co_return errorf("can't download file: no download location");
  fs::path dir = Canonical(fs::path(dir_));
  if (dir.has_filename() == false) dir = dir.parent_path();
  if (auto err = CheckFolder(dir)) co_return err;

  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) log::Warnln("create dir {} error: {}", dir.parent_path().string(), ec.message());

  const std::string archiveFile = detail::TempBeside(dir.string(), "archive");
  Defer removeArchive([archiveFile] { ::unlink(archiveFile.c_str()); });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
  Defer stop([cancel = cancel] { cancel({}); });
  auto got = co_await http::DownloadToFile(ctx, url_, {}, archiveFile, kMaxArchive, 0600);
  if (!got) co_return wrapf(got.error(), "can't download file: {}", got.error());
  if (!got->Written) co_return errorf("can't download file: {}", got->Status);

  std::function<Error()> install = [archiveFile, dir] { return Install(archiveFile, dir); };
  co_return co_await resource::detail::OnBlockingPool<Error>(std::move(install));
}

}  // namespace krav::component::updater
