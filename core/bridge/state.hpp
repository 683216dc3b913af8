// The bridge's own state beside the proxy core: whether the app initialised
// it, whether the local ports are wanted, the configuration in force, the
// device key for encrypted profile files, and the core lock that keeps the
// state-changing actions apart. Also the reading of profile files and the
// hooks that push the "delay", "loaded" and "request" events.
#pragma once

#include "bridge/channel.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace krav::config {
struct Config;
}

namespace krav::bridge {

// initVorta succeeded since start or the last shutdown (read without the lock).
extern std::atomic<bool> isInit;
// The app wants the local ports open; listeners are re-created only then.
extern std::atomic<bool> isRunning;
// The version of the last InitParams; nothing depends on it.
extern std::atomic<int64_t> channelVersion;

// Serialises the state-changing actions. Taken before the executor lock and
// before any reply is written; never twice by one action.
AsyncMutex& coreLock();

// The configuration last applied by setupConfig; null before that and after
// shutdown. Written under coreLock; readable from any task.
std::shared_ptr<config::Config> CurrentConfig();
void SetCurrentConfig(std::shared_ptr<config::Config> cfg);

// The device key: 64 hex digits (either case) give the 32-byte key; anything
// else leaves the core without one.
void setLocalKey(std::string_view keyText);
bool HasLocalKey();

// The plain content of a profile file: unchanged unless it opens with the
// marker 0x00 "KRE1", else decrypted (AES-256-GCM, 12-byte nonce after the
// marker) with the device key. Errors: "local key not initialized",
// "body too short", or the decryption error.
Result<std::string> decodeIfNeeded(std::string content);
// The file's status error when it is missing, its read error, or
// decodeIfNeeded of its bytes.
Result<std::string> readFile(const std::string& path);

// initVorta: false when the text is not a valid InitParams (nothing changes).
awaitable<bool> handleInitVorta(std::string text);
bool getIsInit();
// shutdown and the exit sequence: closes the listeners, shuts the applied
// configuration down and clears the state; the key and home directory stay.
awaitable<bool> handleShutdown();
// The exit sequence's shutdown, for a plain thread.
void ShutdownForExit();

// What shutdown runs first, outside the core lock (the end of log forwarding).
void SetLogForwardingStopper(std::function<void()> stop);

// Installs once: the event hooks ("delay" after every URL test, "loaded"
// after a provider's first load, "request" for every new connection) and the
// exit sequence's shutdown.
void InstallBridgeHooks();

// The handlers of initVorta, getIsInit, shutdown, forceGc and crash.
const std::map<std::string, ActionHandler, std::less<>>& stateActionHandlers();

}  // namespace krav::bridge
