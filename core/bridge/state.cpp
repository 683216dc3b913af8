/*
 * Keeps the bridge's process-wide state and turns the app's basic actions into changes of it. The
 * state-changing paths run under coreLock, while the configuration pointer, the key and the log
 * stopper each have a small mutex of their own, so readers need not wait for a whole action.
 * Profile files pass through readFile into decodeIfNeeded, which decrypts marked content with the
 * key that handleInitVorta stored. Hooks installed once carry delay, provider and connection
 * events to the channel, with connection events gathered in batches per lane.
 */
#include "bridge/state.hpp"
#include "common/hex.hpp"

#include "adapter/proxy.hpp"
#include "bridge/action.hpp"
#include "bridge/records.hpp"
#include "bridge/records_json.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "config/executor.hpp"
#include "listener/listener.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace krav::bridge {

std::atomic<bool> isInit{false};
std::atomic<bool> isRunning{false};
std::atomic<int64_t> channelVersion{0};

namespace {

// The length is given because the marker starts with a zero byte; built from the bare literal, the
// view would be empty and match every file.
constexpr std::string_view kMarker{"\0KRE1", 5};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = kMarker.size() + kNonceSize;

std::mutex g_configMu;
std::shared_ptr<config::Config> g_currentConfig;

// The key is kept away from everything that could print it.
std::mutex g_keyMu;
std::vector<uint8_t> g_localKey;

std::mutex g_stopperMu;
std::function<void()> g_logStopper;

// The caller holds g_keyMu. clear() alone would leave the key bytes in the vector's buffer, so
// they are overwritten first.
void WipeKey() {
  if (!g_localKey.empty()) OPENSSL_cleanse(g_localKey.data(), g_localKey.size());
  g_localKey.clear();
}

// "<op> <path>: no such file or directory", the missing file as NotFound.
Error FileError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(fmt::format("{} {}: {}", op, path, text),
                    err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

// This error and the two below are allocated once and never destroyed, so they stay usable while
// static objects are torn down at exit.
const Error& ErrKeyNotInitialized() {
  static const Error& e = *new Error(Error::New("local key not initialized"));
  return e;
}
const Error& ErrBodyTooShort() {
  static const Error& e = *new Error(Error::New("body too short"));
  return e;
}
const Error& ErrAuthentication() {
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

// Expects a 32-byte key, since OpenSSL reads that many bytes from the pointer without knowing the
// vector's size. The tag is the last 16 bytes of sealed: 20 bytes in means 4 bytes of text.
Result<std::string> OpenGCM(const std::vector<uint8_t>& key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < kTagSize) return ErrAuthentication();
  size_t textSize = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return errorf("cipher: out of memory");
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(textSize, '\0');
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is handed over.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) == 1;
  if (ok && textSize > 0)
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(sealed),
                           static_cast<int>(textSize)) == 1;
  std::string tag(sealed.substr(textSize));
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int tail = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  if (!ok) {
    // GCM hands out text before the tag is checked, so on failure the buffer may hold
    // unauthenticated plaintext and is wiped, not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrAuthentication();
  }
  return plain;
}

void PushDelay(const std::string& url, const std::string& name, uint16_t delay) {
  // A delay of 0 stands for a failed test and goes out as -1, while 120 stays 120; the wider
  // signed type is needed to hold the -1.
  Delay d{url, name, delay == 0 ? -1 : static_cast<int32_t>(delay)};
  PushMessage("delay", ToValue(d));
}

void PushLoaded(const std::string& name) { PushMessage("loaded", boost::json::value(name)); }

// The "request" events are batched: a new connection only files its record
// with its own lane's batch (a lock no other lane takes), and one task on
// the pool writes the batches to the channel every kRequestBatch while
// there are any. The connection path then neither encodes the record nor
// takes the channel's lock nor wakes its writer.
constexpr auto kRequestBatch = std::chrono::milliseconds(20);

// The alignment keeps two lanes' locks off the same cache line, so filing in one lane does not
// slow another.
struct alignas(64) RequestBatch {
  std::mutex mu;
  std::vector<tunnel::statistic::TrackerInfoPtr> infos;
};

struct RequestBatches {
  std::vector<RequestBatch> lanes;  // one per lane, and the last for other threads
  // True while a flusher runs or is about to; whoever changes it from false to true owns the
  // flushing.
  std::atomic<bool> flushing{false};
  explicit RequestBatches(size_t n) : lanes(n) {}
};

RequestBatches& requestBatches() {
  static auto& b = *new RequestBatches(runtime::LaneCount() + 1);
  return b;
}

// Writes what the batches hold; true when there was anything.
bool FlushRequests(RequestBatches& b) {
  bool any = false;
  std::vector<tunnel::statistic::TrackerInfoPtr> taken;
  for (auto& lane : b.lanes) {
    {
      std::lock_guard l(lane.mu);
      // The swap keeps the lock short: encoding and channel writes happen after it is released.
      // Records keep their order within a lane, but not across lanes.
      taken.swap(lane.infos);
    }
    any = any || !taken.empty();
    for (const auto& info : taken) PushMessage("request", info->ToJSON());
    taken.clear();
  }
  return any;
}

awaitable<void> RequestFlusher() {
  auto& b = requestBatches();
  for (;;) {
    co_await Sleep(kRequestBatch);
    if (FlushRequests(b)) continue;
    b.flushing.store(false);
    // A record filed between the last look and the store above started no
    // flusher: take it on.
    if (!FlushRequests(b) || b.flushing.exchange(true)) co_return;
  }
}

void PushRequest(const tunnel::statistic::TrackerPtr& tracker) {
  if (!tracker) return;
  auto info = tracker->Info();
  if (!info) return;
  auto& b = requestBatches();
  // Any index past the last slot is clamped to it: with 4 lanes there are 5 slots, and a larger
  // index lands in slot 4.
  size_t slot = std::min<size_t>(runtime::LaneIndex(), b.lanes.size() - 1);
  {
    std::lock_guard l(b.lanes[slot].mu);
    b.lanes[slot].infos.push_back(std::move(info));
  }
  // The cheap relaxed look spares most connections the exchange. It cannot miss a stopping
  // flusher: the flusher clears the flag before its last look, so either that look finds this
  // record, or the lane's mutex makes the cleared flag visible here.
  if (!b.flushing.load(std::memory_order_relaxed) && !b.flushing.exchange(true))
    Spawn(RequestFlusher(), "request events");
}

void Crash(const ActionResultPtr& result) {
  result->success(true);
  std::fputs("handle invoke crash\n", stderr);
  ExitProcess(2);
}

awaitable<void> InitVortaAction(Action action, ActionResultPtr result) {
  bool ok = co_await handleInitVorta(DataText(action));
  result->success(ok);
}

awaitable<void> GetIsInitAction(Action, ActionResultPtr result) {
  result->success(getIsInit());
  // Nothing is awaited here; co_return is what makes the function a coroutine, as the handler
  // table needs.
  co_return;
}

awaitable<void> ShutdownAction(Action, ActionResultPtr result) {
  bool ok = co_await handleShutdown();
  result->success(ok);
}

awaitable<void> ForceGcAction(Action, ActionResultPtr result) {
  handleForceGC();
  result->success(true);
  co_return;
}

awaitable<void> CrashAction(Action, ActionResultPtr result) {
  Crash(result);
  co_return;
}

}  // namespace

AsyncMutex& coreLock() {
  static AsyncMutex& m = *new AsyncMutex();
  return m;
}

// The returned pointer shares ownership, so a reader can go on using its configuration after
// another replaces it. The mutex guards the pointer, not the contents.
std::shared_ptr<config::Config> CurrentConfig() {
  std::lock_guard lock(g_configMu);
  return g_currentConfig;
}

void SetCurrentConfig(std::shared_ptr<config::Config> cfg) {
  std::shared_ptr<config::Config> old;
  {
    std::lock_guard lock(g_configMu);
    old = std::exchange(g_currentConfig, std::move(cfg));
  }
  // old is released here, outside the lock.
}

void setLocalKey(std::string_view keyText) {
  std::vector<uint8_t> key;
  if (keyText.size() == 64) {
    key.resize(32);
    for (size_t i = 0; i < 32; ++i) {
      int hi = HexDigitValue(keyText[2 * i]);
      int lo = HexDigitValue(keyText[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        key.clear();
        break;
      }
      // Two digits make one byte: "a7" gives 10 and 7, and 10 << 4 | 7 is 167.
      key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  std::lock_guard lock(g_keyMu);
  // The old key goes even when the new text was invalid. Moving the vector in hands over its
  // buffer, so no second copy of the key is left behind.
  WipeKey();
  g_localKey = std::move(key);
}

bool HasLocalKey() {
  std::lock_guard lock(g_keyMu);
  return g_localKey.size() == 32;
}

Result<std::string> decodeIfNeeded(std::string content) {
  if (content.size() < kMarker.size() || std::string_view(content).substr(0, kMarker.size()) != kMarker)
    return content;
  // Works on a copy so that decryption does not hold g_keyMu; the copy is wiped on each path that
  // had a full key.
  std::vector<uint8_t> key;
  {
    std::lock_guard lock(g_keyMu);
    key = g_localKey;
  }
  if (key.size() != 32) return ErrKeyNotInitialized();
  // The header is 5 + 12 = 17 bytes. Content of 17 to 32 bytes passes here but has no room for the
  // tag, so OpenGCM reports an authentication failure; 33 bytes decrypt to an empty text.
  if (content.size() < kHeaderSize) {
    OPENSSL_cleanse(key.data(), key.size());
    return ErrBodyTooShort();
  }
  std::string_view all(content);
  auto plain = OpenGCM(key, all.substr(kMarker.size(), kNonceSize), all.substr(kHeaderSize));
  OPENSSL_cleanse(key.data(), key.size());
  return plain;
}

Result<std::string> readFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileError("stat", path, errno);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return FileError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    // A short read means end of file or an error, which ferror tells apart. A 70000-byte file
    // takes two reads, 65536 and 4464.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return FileError("read", path, err);
  return decodeIfNeeded(std::move(content));
}

awaitable<bool> handleInitVorta(std::string text) {
  auto guard = co_await coreLock().Lock();
  auto params = ReadInitParams(text);
  if (!params.ok()) co_return false;
  channelVersion = params->Version;
  homePaths().SetHomeDir(params->HomeDir);
  setLocalKey(params->Key);
  // The key's text is not kept anywhere else.
  OPENSSL_cleanse(params->Key.data(), params->Key.size());
  OPENSSL_cleanse(text.data(), text.size());
  // Set last, because getIsInit reads it without the lock and should not see true before the home
  // directory and key are in place.
  isInit = true;
  co_return true;
}

bool getIsInit() { return isInit.load(); }

void SetLogForwardingStopper(std::function<void()> stop) {
  std::lock_guard lock(g_stopperMu);
  g_logStopper = std::move(stop);
}

awaitable<bool> handleShutdown() {
  std::function<void()> stopLog;
  {
    std::lock_guard lock(g_stopperMu);
    // Copied so that the callback runs with no mutex held.
    stopLog = g_logStopper;
  }
  if (stopLog) stopLog();
  {
    auto guard = co_await coreLock().Lock();
    isRunning = false;
    listener::StopListener();
    executor::Shutdown();
    SetCurrentConfig(nullptr);
    isInit = false;
  }
  handleForceGC();
  co_return true;
}

void ShutdownForExit() { RunSync(handleShutdown()); }

void InstallBridgeHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    adapter::SetURLTestDelayHook(&PushDelay);
    executor::SetProviderLoadedHook(&PushLoaded);
    tunnel::statistic::connectionJoinHook.Store(&PushRequest);
    SetShutdownHandler(&ShutdownForExit);
  });
}

// std::less<> allows lookup by string_view without building a string. Names match exactly,
// including case.
const std::map<std::string, ActionHandler, std::less<>>& stateActionHandlers() {
  static const auto& table = *new std::map<std::string, ActionHandler, std::less<>>{
      {"initVorta", InitVortaAction}, {"getIsInit", GetIsInitAction}, {"shutdown", ShutdownAction},
      {"forceGc", ForceGcAction},     {"crash", CrashAction},
  };
  return table;
}

}  // namespace krav::bridge
