// The configuration actions: check a profile, read it back, put config.yaml
// in force, change live settings without a reload, open and close the
// local ports. Everything that changes the configuration in force or the
// listeners runs under the core lock.
#pragma once

#include "bridge/channel.hpp"
#include "bridge/records.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include "hub/route.hpp"

#include <functional>
#include <map>
#include <string>

namespace krav::config {
struct Config;
}

namespace krav::bridge {

// "" when the profile at path reads and parses, else the read, decryption
// or parse error's text.
std::string handleValidateConfig(const std::string& path);

// setupConfig: "" or the error text; "not initialized" before initVorta.
awaitable<std::string> handleSetupConfig(std::string text);
// Reads and parses config.yaml of the home directory and applies it. When
// that fails, a configuration already in force stays in force (the default
// configuration is applied only when none is); the error is returned.
awaitable<::krav::Status> applyConfig(SetupParams params);

// Force-selects the mapped proxy in every select-capable group of the map.
void patchSelectGroup(const std::map<std::string, std::string>& selected);

// updateConfig: "" or the decoding error's text; "not initialized" before a
// configuration exists.
awaitable<std::string> handleUpdateConfig(std::string text);
awaitable<std::string> updateConfig(UpdateParams params);


// Re-creates the local listeners from the configuration in force while the
// ports are wanted. Call with the core lock held.
void updateListeners();

awaitable<bool> handleStartListener();
awaitable<bool> handleStopListener();

// validateConfig, getConfig, setupConfig, updateConfig, startListener,
// stopListener.
const std::map<std::string, ActionHandler, std::less<>>& configActionHandlers();

}  // namespace krav::bridge
