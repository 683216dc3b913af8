// The fetcher keeps one provider's content current: it loads the local copy
// (or a bundle file, or a download) at start, parses it with the provider's
// parser, hands every newly parsed value to the provider, and afterwards
// refreshes it by watching the local file or pulling the URL at the
// provider's interval, waiting longer after failures.
//
// FetcherCore does the work over a type-erased value; Fetcher<T> is the
// typed face the providers use.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "component/resource/vehicle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace krav::component::resource {

using SystemTime = std::chrono::system_clock::time_point;

// A readable bundle entry with a modification time; closed by its
// destructor.
class BundleFile {
 public:
  virtual ~BundleFile() = default;
  virtual Result<std::string> ReadAll() = 0;
  virtual Result<SystemTime> ModTime() = 0;
};
using BundleOpener = std::function<Result<std::unique_ptr<BundleFile>>()>;

// The wait before the next pull after attempts failed reads or parses in a
// row: the interval itself when none failed; else 10 s (or the interval
// when shorter) doubled per failure, never beyond the interval.
std::chrono::nanoseconds RetryDelay(std::chrono::nanoseconds interval, uint64_t attempts);

class FetcherCore {
 public:
  using Value = std::shared_ptr<void>;
  using Parser = std::function<Result<Value>(std::string_view content)>;
  using OnUpdate = std::function<void(const Value& value)>;

  // value is null when unchanged is set.
  struct Loaded {
    Value value;
    bool unchanged = false;
  };

  // Starts nothing. interval zero or negative: no pulling. bundle and
  // onUpdate may be empty.
  FetcherCore(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, BundleOpener bundle,
              Parser parser, OnUpdate onUpdate);
  // Closes.
  ~FetcherCore();
  FetcherCore(const FetcherCore&) = delete;
  FetcherCore& operator=(const FetcherCore&) = delete;

  // First load (local file, else bundle, else download), then starts the
  // refreshing. A null value with no error: nothing loaded yet.
  awaitable<Result<Value>> Initial();
  // Reads the vehicle once and loads what it gives.
  awaitable<Result<Loaded>> Update();
  // Loads content supplied from outside as if it had been fetched, and
  // writes it to the local file.
  awaitable<Result<Loaded>> SideUpdate(std::string content);
  // Ends the pull loop and the watcher and aborts a read in progress.
  // Always succeeds; may be called from any thread, more than once.
  Status Close();

  const std::string& Name() const;
  resource::VehicleType VehicleType() const;
  // Last time content was loaded or found unchanged; zero until then.
  SystemTime UpdatedAt() const;
  const VehiclePtr& Vehicle() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

template <class T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::string_view content)>;
  using OnUpdate = std::function<void(const T& value)>;

  // value is empty when unchanged is set.
  struct Loaded {
    std::optional<T> value;
    bool unchanged = false;
  };

  Fetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, BundleOpener bundle,
          Parser parser, OnUpdate onUpdate)
      : core_(std::move(name), interval, std::move(vehicle), std::move(bundle), ErasedParser(std::move(parser)),
              ErasedOnUpdate(std::move(onUpdate))) {}

  // The first load's value; empty with no error when nothing was loaded.
  awaitable<Result<std::optional<T>>> Initial() {
    auto r = co_await core_.Initial();
    if (!r.ok()) co_return r.error();
    co_return Take(*r);
  }
  awaitable<Result<Loaded>> Update() {
    auto r = co_await core_.Update();
    if (!r.ok()) co_return r.error();
    co_return Loaded{Take(r->value), r->unchanged};
  }
  awaitable<Result<Loaded>> SideUpdate(std::string content) {
    auto r = co_await core_.SideUpdate(std::move(content));
    if (!r.ok()) co_return r.error();
    co_return Loaded{Take(r->value), r->unchanged};
  }
  // The loads' outcomes alone, for the proxy and rule providers: both take
  // what loads through the update hook.
  awaitable<Status> InitialStatus() {
    auto r = co_await core_.Initial();
    co_return r.ok() ? Status() : Status(r.error());
  }
  awaitable<Status> UpdateStatus() {
    auto r = co_await core_.Update();
    co_return r.ok() ? Status() : Status(r.error());
  }
  awaitable<Status> SideUpdateStatus(std::string content) {
    auto r = co_await core_.SideUpdate(std::move(content));
    co_return r.ok() ? Status() : Status(r.error());
  }
  Status Close() { return core_.Close(); }

  const std::string& Name() const { return core_.Name(); }
  resource::VehicleType VehicleType() const { return core_.VehicleType(); }
  SystemTime UpdatedAt() const { return core_.UpdatedAt(); }
  const VehiclePtr& Vehicle() const { return core_.Vehicle(); }

 private:
  static FetcherCore::Parser ErasedParser(Parser parser) {
    return [parser = std::move(parser)](std::string_view content) -> Result<FetcherCore::Value> {
      auto r = parser(content);
      if (!r.ok()) return r.error();
      return FetcherCore::Value(std::make_shared<T>(std::move(*r)));
    };
  }
  static FetcherCore::OnUpdate ErasedOnUpdate(OnUpdate onUpdate) {
    if (!onUpdate) return {};
    return [onUpdate = std::move(onUpdate)](const FetcherCore::Value& v) { onUpdate(*static_cast<T*>(v.get())); };
  }
  // The core keeps no reference to a value it returned, so it can be moved
  // out.
  static std::optional<T> Take(const FetcherCore::Value& v) {
    if (!v) return std::nullopt;
    return std::optional<T>(std::move(*static_cast<T*>(v.get())));
  }

  FetcherCore core_;
};

template <class T>
std::unique_ptr<Fetcher<T>> NewFetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                                       BundleOpener bundle, typename Fetcher<T>::Parser parser,
                                       typename Fetcher<T>::OnUpdate onUpdate) {
  return std::make_unique<Fetcher<T>>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                      std::move(parser), std::move(onUpdate));
}

}  // namespace krav::component::resource
