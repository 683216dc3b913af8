// The core executable updater. Every fetch trusts only the built-in root
// bundle, and the package must carry an Ed25519 signature by the release
// key before anything is unpacked: what is installed here is run at the
// next start. A failed replacement puts the previous executable back.
#include "common/constant.hpp"
#include "common/context.hpp"
#include "common/defer.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "component/ca/ca.hpp"
#include "component/http/download.hpp"
#include "component/resource/blocking.hpp"
#include "component/updater/files.hpp"
#include "component/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#ifndef KRAV_RELEASE_URL
#define KRAV_RELEASE_URL ""
#endif
#ifndef KRAV_ALPHA_URL
#define KRAV_ALPHA_URL ""
#endif
#ifndef KRAV_RELEASE_PUBLIC_KEY
#define KRAV_RELEASE_PUBLIC_KEY ""
#endif

namespace krav::component::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMaxPackage = uint64_t(32) << 20;  // a package of 32 MiB or more is refused
// Counted over unpacked bytes in Unpack, so a small package that expands enormously stops at 256
// MiB instead of filling the disk.
constexpr uint64_t kMaxExecutable = uint64_t(256) << 20;
constexpr size_t kMaxVersionText = 4096;
// The longest accepted form is 128 hexadecimal digits plus trailing blanks, so this leaves ample
// room.
constexpr size_t kMaxSignature = 4096;

// Fixed at compile time. The text goes through BaseName into the package URL, so a changed
// spelling here asks the server for a different file.
constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The x86-64 level the compiler was told to target, not the machine's.
constexpr std::string_view Level() {
#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
  // The tests run from the highest level down, because a target with AVX-512 also defines the
  // macros of the lower levels; in the opposite order a v4 build would call itself v2.
  return "v4";
#elif defined(__x86_64__) && defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__x86_64__) && defined(__SSE4_2__) && defined(__POPCNT__)
  return "v2";
#else
  // Targets other than x86-64 land here too, so an arm64 build gets the base name
  // "pardex-linux-arm64-v1".
  return "v1";
#endif
}

// %q: in double quotes, with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up pass through unchanged; as negative chars they would fall
  // under the c < 0x20 test and UTF-8 text would come out escaped.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Two digits at least: the byte 0x01 becomes \x01 and 0x7f becomes \x7f.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The version becomes part of a file name and of a URL.
bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  // No slash is in the set, so the text can't add a path element: even ".." only gives
  // "<base>-...zip", still one file name. Without '?', '#' and '%' it can't change the meaning of
  // the URL either.
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Used for the version text, the package and the signature alike; a new request in this updater
// needs it as well to follow the same certificate rule.
std::vector<http::Option> ZeroTrust() {
  ca::Option o;
  o.ZeroTrust = true;
  return {http::WithCAOption(o)};
}

// A small 2xx body into memory.
awaitable<Result<std::string>> Fetch(std::string url, Clock::duration timeout, size_t limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  // The init capture gives the lambda its own copy of cancel, which is a structured binding. The
  // context is released on every way out, also when the request fails.
  Defer stop([cancel = cancel] { cancel({}); });
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, std::nullopt, ZeroTrust());
  if (!resp) co_return resp.error();
  auto body = resp->Body;
  // Locals are destroyed in reverse order, so the body is closed before stop cancels the context
  // it was read under.
  Defer close([body] {
    if (body) body->Close();
  });
  if (resp->StatusCode < 200 || resp->StatusCode > 299) co_return errorf("unexpected status {}", resp->Status);
  // A reply without a body counts as empty text, which the callers then refuse: ValidVersion wants
  // at least one character and ParseSignature 64 bytes or 128 digits.
  if (!body) co_return std::string();
  co_return co_await body->ReadAll(limit);
}

// The text must be exactly twice as long as the result: a 32-byte key takes 64 digits. The null
// ignore argument means that separators such as ':' or blanks are not skipped but make the text
// invalid.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  size_t len = 0;
  if (text.size() != bytes * 2 ||
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0 || len != bytes)
    return errorf("not {} hexadecimal digits", bytes * 2);
  return out;
}

// Trims the end only; a leading blank stays and fails the length test in DecodeHex. The result
// points into the caller's text, which has to outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The detached signature: 64 raw bytes or 128 hexadecimal digits.
Result<std::vector<uint8_t>> ParseSignature(std::string_view text) {
  // The raw form is recognised by its length before any trimming, since the last byte of a raw
  // signature may happen to be 0x0a or 0x20. A raw signature with a newline added has 65 bytes and
  // is refused as bad hexadecimal.
  if (text.size() == crypto_sign_BYTES) return std::vector<uint8_t>(text.begin(), text.end());
  auto sig = DecodeHex(TrimSpace(text), crypto_sign_BYTES);
  if (!sig) return errorf("malformed signature: {}", sig.error());
  return sig;
}

// The signature covers every byte of the file, and this libsodium call wants the message in one
// piece, so the file is mapped rather than read in blocks. The caller must pass 64 signature bytes
// and 32 key bytes, as ParseSignature and DecodeHex deliver them.
Error VerifyPackage(const std::string& file, const std::vector<uint8_t>& sig, const std::vector<uint8_t>& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open {}: {}", file, std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as a null pointer with size 0. The
  // mapping stays valid after the descriptor is closed.
  void* p = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (p == MAP_FAILED) return errorf("mmap {}: {}", file, std::strerror(errno));
  const int r = crypto_sign_verify_detached(sig.data(), static_cast<const unsigned char*>(p), size, key.data());
  if (p) ::munmap(p, size);
  if (r != 0) return errorf("bad signature of {}", fs::path(file).filename().string());
  return {};
}

// write may take less than it was given: if 40000 of 65536 bytes are accepted, the loop goes on
// with the remaining 25536. On an error the file keeps what was written so far, and removing it is
// up to the caller.
Error WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errorf("write: {}", std::strerror(errno));
    c += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The package's first entry, under the last element of its name, into dir.
Error Unpack(const std::string& package, const fs::path& dir, mode_t mode) {
  log::Infoln("updater: unpacking package");
  auto fail = [](const Error& e) { return wrapf(e, ".zip unpack failed: {}", e); };
  // Frees the reader on every return. The entry read below belongs to the reader and must not be
  // freed on its own.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // Only the ZIP reader is enabled, so a package in another format ends in an error instead of
  // being unpacked.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(errorf("zip.OpenReader(): {}", archive_error_string(a.get())));
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a.get(), &entry);
  if (r == ARCHIVE_EOF) return fail(errorf("no files in the zip archive"));
  // libarchive's codes are negative and fall with severity: ARCHIVE_WARN (-20) still leaves a
  // usable entry, while ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) do not.
  if (r < ARCHIVE_WARN) return fail(errorf("zip.OpenReader(): {}", archive_error_string(a.get())));
  if (archive_entry_filetype(entry) == AE_IFDIR) return fail(errorf("the target file is a directory"));
  std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  // Both kinds of slash count, so "../../bin/x" and "bin\x" each become "x" and the file lands
  // directly in dir. Update later opens the name made by BaseName, so an entry with any other name
  // unpacks here but makes the replacement step fail.
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return fail(errorf("the target file is a directory"));
  const std::string target = (dir / name).string();
  // O_NOFOLLOW makes the open fail when the name is already a symbolic link. The mode given to
  // open is cut by the umask, so the fchmod after it sets the bits as asked.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errorf("os.OpenFile(): open {}: {}", target, std::strerror(errno)));
  ::fchmod(fd, mode);
  uint64_t total = 0;
  Error err;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    r = archive_read_data_block(a.get(), &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      err = errorf("io.Copy(): {}", archive_error_string(a.get()));
      break;
    }
    // Counted before the write, so the block that crosses the limit never reaches the disk: a
    // total of 268435456 bytes passes, one more stops the copy.
    total += size;
    if (total > kMaxExecutable) {
      err = errorf("io.Copy(): unpacked executable larger than {} bytes", kMaxExecutable);
      break;
    }
    if ((err = WriteAll(fd, buf, size))) {
      err = wrapf(err, "io.Copy(): {}", err);
      break;
    }
  }
  // close can be the first to report a failed write, so its result counts unless an earlier error
  // is already held. A partial file is left in place; it goes with the update folder when Update
  // returns.
  if (::close(fd) != 0 && !err) err = errorf("io.Copy(): close {}: {}", target, std::strerror(errno));
  return err ? fail(err) : Error{};
}

// Copies src to dst through a temporary file beside dst, with src's mode.
Error CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errorf("os.Open({}): {}", src, std::strerror(errno));
  Defer closeIn([in] { ::close(in); });
  struct stat st {};
  if (::fstat(in, &st) != 0) return errorf("rc.Stat(): {}", std::strerror(errno));
  // The temporary file shares dst's folder because rename works only within one filesystem and
  // replaces the name there in a single step.
  const std::string tmp = detail::TempBeside(dst, "new");
  // O_EXCL refuses a name that already exists. The mask drops set-id bits and write access for
  // group and others: 0775 becomes 0755.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0755);
  if (out < 0) return errorf("os.OpenFile({}): {}", tmp, std::strerror(errno));
  Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errorf("io.Copy(): read {}: {}", src, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(out, buf, static_cast<size_t>(n)))) {
      err = wrapf(err, "io.Copy(): {}", err);
      break;
    }
  }
  // The content must be on disk before the rename; otherwise a power loss could leave dst naming
  // an empty or partial file.
  if (!err && ::fsync(out) != 0) err = errorf("io.Copy(): sync {}: {}", tmp, std::strerror(errno));
  if (::close(out) != 0 && !err) err = errorf("io.Copy(): close {}: {}", tmp, std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0)
    err = errorf("os.Rename({}): {}", dst, std::strerror(errno));
  // Reached only once this call has created tmp, so the unlink can't hit a file of someone else.
  // After a successful rename the temporary name is gone and needs no removal.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  log::Infoln("updater: copy: {} to {}", src, dst);
  return {};
}

// Everything derives from the executable's path and the version. For /opt/app/core and version
// 1.2.3 on amd64 at v3, the package is "pardex-linux-amd64-v3-1.2.3.zip" in /opt/app/yuld-update,
// and the old executable goes to /opt/app/yuld-backup/core.
struct Names {
  std::string base, packageName, packageURL, exeName;
  fs::path workDir, updateDir, packagePath, newExePath, backupDir, backupPath;
};


}  // namespace

CoreUpdater::CoreUpdater(CoreUpdaterSettings settings) : settings_(std::move(settings)) {}

std::string CoreUpdater::BaseName() { return BaseName(Level()); }
std::string CoreUpdater::BaseName(std::string_view level) { return fmt::format("pardex-linux-{}-{}", Arch(), level); }

CoreUpdater& DefaultCoreUpdater() {
  // Built once, even when several threads arrive together, and never destroyed, so a reference
  // stays valid while the process exits. Sharing one object also means sharing its lock.
  static CoreUpdater& u = *new CoreUpdater({KRAV_RELEASE_URL, KRAV_ALPHA_URL, KRAV_RELEASE_PUBLIC_KEY});
  return u;
}

awaitable<Error> CoreUpdater::Update(std::string currentExePath, std::string channel, bool force) {
  // Held until the coroutine ends, so a second call waits here and two runs never use the update
  // folder at once.
  auto held = co_await mu_.Lock();
  // Has to come before the other libsodium calls. It returns 1 when the library was already
  // started, so only a negative value is a failure.
  if (sodium_init() < 0) co_return errorf("updater: the signature library failed to start");
  struct stat exeStat {};
  if (::stat(currentExePath.c_str(), &exeStat) != 0)
    co_return errorf("check currentExePath {}: stat {}: {}", Quote(currentExePath), currentExePath,
                     std::strerror(errno));

  const std::string lowered = ToLower(channel);
  bool alpha = lowered == "alpha";
  // Any other channel text follows the running build: a CoreVersion starting with "alpha" stays on
  // alpha. "Release" in any case is an explicit choice and leaves alpha even from such a build.
  if (lowered != "alpha" && lowered != "release")
    alpha = CoreVersion.size() >= 5 && CoreVersion.substr(0, 5) == "alpha";
  const std::string baseURL = alpha ? settings_.AlphaURL : settings_.ReleaseURL;
  const std::string_view channelName = alpha ? "alpha" : "release";

  if (baseURL.empty())
    co_return errorf("get latest version: no download location for the {} channel", channelName);
  // The address is joined without a separator, so the configured URL has to end in a slash.
  auto fetched = co_await Fetch(baseURL + "version.txt", 5s, kMaxVersionText);
  if (!fetched) co_return wrapf(fetched.error(), "get latest version: {}", fetched.error());
  std::string latest = *fetched;
  while (!latest.empty() && (latest.back() == '\n' || latest.back() == '\r')) latest.pop_back();
  // Must stay ahead of every use of latest in a path or URL. Only line ends were removed above, so
  // a trailing blank is refused here.
  if (!ValidVersion(latest)) co_return errorf("get latest version: invalid version text {}", Quote(latest));
  log::Infoln("current version {}, latest version {}", CoreVersion, latest);
  // The texts are compared for equality, not order: any different version counts as an update, and
  // force installs the same one again.
  if (latest == CoreVersion && !force) co_return errorf("update error: already using latest version {}", CoreVersion);

  Error result;
  // Reads result by reference when the coroutine ends, so each failure below must be stored in
  // result before returning; a bare co_return of an error would be logged as finished.
  Defer report([&result] {
    if (result) log::Errorln("updater: failed: {}", result);
    else log::Infoln("updater: finished");
  });

  // Key problems end the run here, before a folder is made or a package fetched.
  auto key = DecodeHex(TrimSpace(settings_.PublicKey), crypto_sign_PUBLICKEYBYTES);
  if (settings_.PublicKey.empty()) {
    result = errorf("verifying: no release public key is set, the package can't be checked");
    co_return result;
  }
  if (!key) {
    result = errorf("verifying: malformed release public key: {}", key.error());
    co_return result;
  }

  Names n;
  n.base = BaseName();
  n.packageName = n.base + "-" + latest + ".zip";
  n.packageURL = baseURL + n.packageName;
  n.exeName = n.base;
  n.workDir = fs::path(currentExePath).parent_path();
  n.updateDir = n.workDir / "yuld-update";
  n.packagePath = n.updateDir / n.packageName;
  n.newExePath = n.updateDir / n.exeName;
  n.backupDir = n.workDir / "yuld-backup";
  n.backupPath = n.backupDir / fs::path(currentExePath).filename();
  log::Infoln("updater: updating using url: {}", n.packageURL);
  log::Infoln("updateExeName: {}", n.exeName);

  // ---- download. The update folder goes on every way out from here, also
  // one that a run which died left behind (that makes this attempt fail,
  // and the next one proceed).
  Defer clean([dir = n.updateDir] {
    // The error_code form doesn't throw, which matters because this runs in a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  log::Debugln("updateDir {}", n.updateDir.string());
  if (::mkdir(n.updateDir.c_str(), 0755) != 0) {
    result = errorf("downloading: mkdir error: mkdir {}: {}", n.updateDir.string(), std::strerror(errno));
    co_return result;
  }
  {
    log::Debugln("updater: saving package to file {}", n.packagePath.string());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
    Defer stop([cancel = cancel] { cancel({}); });
    // The limit passed is 33554431, so a package of exactly 32 MiB (33554432 bytes) is already
    // over it. The enclosing block ends this context before the signature is fetched under its own
    // 30 seconds.
    auto got = co_await http::DownloadToFile(ctx, n.packageURL, {}, n.packagePath.string(), kMaxPackage - 1, 0600,
                                             ZeroTrust());
    if (!got) {
      if (got.error().Is(http::ErrTooLarge()))
        result = errorf("downloading: attempted to read more than {} bytes", kMaxPackage);
      else
        result = wrapf(got.error(), "downloading: http request failed: {}", got.error());
      co_return result;
    }
    if (!got->Written) {
      result = errorf("downloading: http request failed: unexpected status {}", got->Status);
      co_return result;
    }
    log::Debugln("updater: downloaded package to file {}", n.packagePath.string());
  }
  auto sigText = co_await Fetch(n.packageURL + ".sig", 30s, kMaxSignature);
  if (!sigText) {
    result = wrapf(sigText.error(), "downloading: signature {}.sig: {}", n.packageName, sigText.error());
    co_return result;
  }
  auto sig = ParseSignature(*sigText);
  if (!sig) {
    result = wrapf(sig.error(), "verifying: {}", sig.error());
    co_return result;
  }

  // ---- verify, unpack, back up, replace: file work off the io threads
  const mode_t exeMode = exeStat.st_mode & 0755;
  // Captures copies, since it runs on another thread. The order matters: the package is verified
  // before libarchive parses it, and the old executable moves only once the new one is fully
  // unpacked.
  std::function<Error()> install = [n, sig = *sig, key = *key, exeMode, currentExePath]() -> Error {
    if (auto err = VerifyPackage(n.packagePath.string(), sig, key)) return wrapf(err, "verifying: {}", err);
    if (auto err = Unpack(n.packagePath.string(), n.updateDir, exeMode)) return wrapf(err, "unpacking: {}", err);
    log::Infoln("updater: backing up current ExecFile:{} to {}", currentExePath, n.backupPath.string());
    ::mkdir(n.backupDir.c_str(), 0755);
    // A running program can be renamed, as the process keeps its open file. The rename replaces an
    // older backup of the same name. The mkdir result is not needed: if the folder is missing,
    // this step fails and reports it.
    if (::rename(currentExePath.c_str(), n.backupPath.c_str()) != 0)
      return errorf("backuping: rename {} {}: {}", currentExePath, n.backupPath.string(), std::strerror(errno));
    // CopyFile fills currentExePath with one final rename, so when it fails the path is still free
    // for the backup to return to.
    if (auto err = CopyFile(n.newExePath.string(), currentExePath)) {
      // The previous executable goes back where it was.
      ::rename(n.backupPath.c_str(), currentExePath.c_str());
      return wrapf(err, "replacing: {}", err);
    }
    return {};
  };
  // Waits for the file work to end, so the update folder is removed and the lock released only
  // afterwards.
  result = co_await Blocking(std::move(install));
  co_return result;
}

}  // namespace krav::component::updater
