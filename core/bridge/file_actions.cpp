// Geo data refreshes, country look-ups, file removal inside the permitted
// folders, and the forwarding of the core log to the app.
#include "bridge/action.hpp"
#include "bridge/action_support.hpp"
#include "bridge/records.hpp"
#include "bridge/state.hpp"

#include "common/context.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/log/subscription_async.hpp"
#include "common/netip.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"
#include "component/geodata/geodata.hpp"
#include "component/updater/updater.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace krav::bridge {

namespace {

namespace fs = std::filesystem;

// The geolocation service: a plain-HTTP GET of /json tells the country of
// the address that asks.
constexpr std::string_view kGeoLocationHost = "ip-api.com";
constexpr size_t kMaxCountryBody = 65536;
// Bounds the response head while its closing blank line has not arrived yet.
constexpr size_t kMaxCountryHead = 16384;

// ---- geo data -------------------------------------------------------------

awaitable<void> updateGeoTask(GeoDataParams params, ActionResultPtr result) {
  std::string target = homePaths().Resolve(params.GeoName);
  // The check is made on the resolved path, the same string that the updater is given as its
  // target.
  if (!homePaths().IsSafePath(target)) {
    ReplyText(result, homePaths().ErrNotSafePath(target).Message());
    co_return;
  }
  namespace updater = component::updater;
  Error err;
  if (params.GeoType == "ASN") err = co_await updater::UpdateASNWithPath(target);
  else if (params.GeoType == "MMDB") err = co_await updater::UpdateMMDBWithPath(target);
  else if (params.GeoType == "GEOIP") err = co_await updater::UpdateGeoIpWithPath(target);
  else if (params.GeoType == "GEOSITE") err = co_await updater::UpdateGeoSiteWithPath(target);
  ReplyText(result, err ? err.Message() : std::string());
}

awaitable<void> handleUpdateGeoData(Action action, ActionResultPtr result) {
  auto params = ReadGeoDataParams(DataText(action));
  if (!params.ok()) {
    ReplyText(result, params.error().Message());
    co_return;
  }
  // Only the decoding happens in the handler; the update runs as a task of its own, and this
  // action returns before the reply is sent. The shared result keeps the reply alive until then,
  // and its reply-once flag settles a race between the task and the failure callback.
  safeGo("updateGeoData", updateGeoTask(std::move(*params), result), ReplyFailureText(result));
}

// Answers with the first code found. Text that is not an address, a missing reader and an address
// without codes all give an empty text.
awaitable<void> countryCodeTask(std::string text, ActionResultPtr result) {
  auto held = co_await coreLock().Lock();
  auto reader = component::geodata::IPInstance();
  std::vector<std::string> codes;
  auto ip = IpAddr::Parse(text);
  if (ip.ok() && reader) {
    // The reader is given the address in its own width, 4 or 16 bytes.
    if (ip->Is4()) {
      auto bytes = ip->As4();
      codes = reader->LookupCode(bytes);
    } else {
      auto bytes = ip->As16();
      codes = reader->LookupCode(bytes);
    }
  }
  ReplyText(result, codes.empty() ? std::string() : codes.front());
}

awaitable<void> handleGetCountryCode(Action action, ActionResultPtr result) {
  std::string text = DataText(action);
  // The text is moved into the task because the action itself ends with this handler.
  safeGo("getCountryCode", countryCodeTask(std::move(text), result), ReplyEmptyText(result));
  co_return;
}

// ---- exit country ---------------------------------------------------------

// The body of a chunked message as far as it is complete, at most limit bytes.
std::string Dechunk(std::string_view raw, size_t limit) {
  std::string body;
  while (body.size() < limit) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = 0;
    bool any = false;
    for (char c : raw.substr(0, eol)) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      // Stops at the first character that is not a hex digit, so a chunk extension is ignored:
      // "1a;x=1" gives 26.
      if (v < 0) break;
      any = true;
      // Keeps the multiplication from overflowing. With a limit of 65536 the digits stop counting
      // once size exceeds 1048576, already far more than will be copied.
      if (size > (limit << 4)) break;
      size = size * 16 + static_cast<size_t>(v);
    }
    // Covers both the closing zero chunk and a size line without a digit.
    if (!any || size == 0) break;
    raw.remove_prefix(eol + 2);
    size_t take = std::min({size, raw.size(), limit - body.size()});
    body.append(raw.substr(0, take));
    // A chunk that was cut short, or whose line end has not arrived, is the last one used. The
    // test also keeps remove_prefix below from running past the end of the view.
    if (take < size || raw.size() < size + 2) break;
    raw.remove_prefix(size + 2);
  }
  return body;
}

// The response body of a GET over conn: head and body bounded, read until
// the body is complete, the peer closes or the deadline passes.
awaitable<std::string> FetchBody(ConnPtr conn) {
  // "Connection: close" asks the server to close after answering, which is what ends a body that
  // has neither a length nor chunks.
  std::string request = fmt::format(
      "GET /json HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
      kGeoLocationHost, "vorta.yuld");
  auto wrote = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                                             request.size()));
  if (!wrote.ok()) co_return std::string();
  std::string raw;
  std::vector<uint8_t> chunk(8192);
  size_t headEnd = std::string::npos;
  for (;;) {
    auto n = co_await conn->Read(chunk);
    // An error or the end of the stream only ends the reading; what has arrived so far is still
    // used below.
    if (!n.ok() || *n == 0) break;
    raw.append(reinterpret_cast<const char*>(chunk.data()), *n);
    if (headEnd == std::string::npos) {
      // Searches everything received, since the blank line may be split across two reads.
      headEnd = raw.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        if (raw.size() > kMaxCountryHead) co_return std::string();
        continue;
      }
    }
    // Lower-cased because header names are case-insensitive; the searches below use lower-case
    // text.
    std::string head = ToLower(std::string_view(raw).substr(0, headEnd));
    size_t bodyBytes = raw.size() - headEnd - 4;
    if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", and strtoull skips the space after it. With the
      // head ending at 200 and a length of 120, reading stops once raw holds 324 bytes. A larger
      // claim is capped at kMaxCountryBody.
      size_t want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      if (bodyBytes >= std::min(want, kMaxCountryBody)) break;
    } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
      // The search starts at headEnd so that the head's own line end can precede the zero chunk of
      // an empty body. The byte count includes the chunk size lines; Dechunk applies the exact
      // body limit afterwards.
      if (raw.find("\r\n0\r\n", headEnd) != std::string::npos || bodyBytes > kMaxCountryBody + 4096) break;
    } else if (bodyBytes >= kMaxCountryBody) {
      break;
    }
  }
  if (headEnd == std::string::npos) co_return std::string();
  std::string head = ToLower(std::string_view(raw).substr(0, headEnd));
  std::string_view body = std::string_view(raw).substr(headEnd + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) co_return Dechunk(body, kMaxCountryBody);
  co_return std::string(body.substr(0, kMaxCountryBody));
}

// Asks the geolocation service through the named proxy, so the country it reports is that of the
// proxy's exit. Bad parameters, an unknown proxy, a failed dial and an unusable answer all reply
// with an empty text.
awaitable<void> exitCountryTask(std::string text, ActionResultPtr result) {
  auto params = ReadTestDelayParams(text);
  if (!params.ok()) {
    ReplyText(result, "");
    co_return;
  }
  auto limit = std::chrono::milliseconds(params->Timeout > 0 ? params->Timeout : 5000);
  // One time limit covers both the dial and the exchange. Each return from here on must call
  // cancel first.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto table = tunnel::AllProxies();
  auto it = table->find(params->ProxyName);
  if (it == table->end()) {
    cancel(Error());
    ReplyText(result, "");
    co_return;
  }
  Metadata metadata;
  metadata.NetWork = NetWork::TCP;
  metadata.Host = std::string(kGeoLocationHost);
  metadata.DstPort = 80;
  auto dialed = co_await WithContext(ctx, it->second->DialContext(ctx, metadata));
  if (!dialed.ok()) {
    cancel(Error());
    ReplyText(result, "");
    co_return;
  }
  ConnPtr conn = *dialed;
  // The dereference relies on the context having been made with a timeout, and so having a
  // deadline.
  conn->SetDeadline(*ctx->Deadline());
  // The deadline also ends a read that a connection does not time out itself.
  auto closer = ctx->OnDone([conn] { conn->Close(); });
  std::string body = co_await FetchBody(conn);
  // Removed before cancel below, which would otherwise run the callback and close the connection
  // again.
  ctx->RemoveCallback(closer);
  conn->Close();
  cancel(Error());
  std::string code;
  if (auto parsed = json::Parse(body); parsed.ok() && parsed->is_object()) {
    // An answer without a string under this key leaves the code empty.
    if (auto* v = parsed->as_object().if_contains("countryCode"); v && v->is_string()) code = v->as_string();
  }
  ReplyText(result, code);
}

awaitable<void> handleGetProxyExitCountry(Action action, ActionResultPtr result) {
  std::string text = DataText(action);
  safeGo("getProxyExitCountry", exitCountryTask(std::move(text), result), ReplyEmptyText(result));
  co_return;
}

// ---- files ----------------------------------------------------------------

std::string FileErrorText(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return fmt::format("{} {}: {}", op, p.string(), ec.message());
}

// Whether p names the home directory or a SAFE_PATHS folder itself: those
// are never removed, only what lies inside them.
bool IsSafeRoot(const fs::path& p) {
  std::error_code ec;
  // Both sides are made canonical, so a root reached through ".." or a link still compares equal.
  // The weak form also accepts a path that does not exist.
  fs::path target = fs::weakly_canonical(p, ec);
  if (ec) return false;
  for (const auto& root : homePaths().SafePaths()) {
    if (root.empty()) continue;
    // A separate error code per root: one that cannot be resolved is skipped and the others are
    // still compared.
    std::error_code rec;
    fs::path canonicalRoot = fs::weakly_canonical(root, rec);
    if (!rec && canonicalRoot == target) return true;
  }
  return false;
}

awaitable<void> deleteTask(std::string requested, ActionResultPtr result) {
  fs::path target = homePaths().Resolve(requested);
  if (!homePaths().IsSafePath(target.string()) || IsSafeRoot(target)) {
    ReplyText(result, homePaths().ErrNotSafePath(requested).Message());
    co_return;
  }
  std::error_code ec;
  // Does not follow links, so a link whose target is gone still counts as existing and can be
  // removed.
  auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) {
    // A target that is already absent is a success, so deleting the same path twice answers with
    // an empty text both times. Absence is recognised with or without an error code set.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      ReplyText(result, "");
    } else {
      ReplyText(result, FileErrorText("lstat", target, ec));
    }
    co_return;
  }
  // A link is removed itself, never what it points to.
  fs::remove_all(target, ec);
  // A folder goes with all its contents. After a failure part-way, what was already removed stays
  // removed, and the reply carries the error.
  ReplyText(result, ec ? FileErrorText("remove", target, ec) : std::string());
}

awaitable<void> handleDelFile(Action action, ActionResultPtr result) {
  std::string path = DataText(action);
  safeGo("deleteFile", deleteTask(std::move(path), result), ReplyFailureText(result));
  co_return;
}

// ---- log forwarding -------------------------------------------------------

std::mutex& logMu() {
  static auto& mu = *new std::mutex;
  return mu;
}
// Read and replaced only with logMu() held; an empty handle means that no forwarding is wanted.
log::EventSubscription& logSubscription() {
  static auto& sub = *new log::EventSubscription;
  return sub;
}

// Works on its own copy of the handle, so replacing the shared one does not disturb it. The task
// ends when Receive returns an error.
awaitable<void> forwardLog(log::EventSubscription sub) {
  for (;;) {
    auto event = co_await log::Receive(sub);
    if (!event.ok()) co_return;
    // The level is read for each event, so a change made by updateConfig takes effect without a
    // new subscription.
    if (static_cast<int>(event->LogLevel) < static_cast<int>(log::Level())) continue;
    PushMessage("log", log::ToJson(*event));
  }
}

awaitable<void> handleStartLog(Action action, ActionResultPtr result) {
  log::EventSubscription sub;
  {
    std::lock_guard l(logMu());
    // A repeated start replaces the old subscription; with both left active, each log line would
    // reach the app twice.
    if (logSubscription()) log::UnSubscribe(logSubscription());
    logSubscription() = log::Subscribe();
    // The copy lets the forwarding task start after the lock is released.
    sub = logSubscription();
  }
  if (sub) safeGo("logSubscriber", forwardLog(sub));
  result->success(true);
  co_return;
}

awaitable<void> handleStopLog(Action action, ActionResultPtr result) {
  stopLog();
  result->success(true);
  co_return;
}

}  // namespace

void stopLog() {
  std::lock_guard l(logMu());
  // Makes repeated stops harmless: the handle is cleared below, so the same subscription is not
  // ended twice.
  if (!logSubscription()) return;
  log::UnSubscribe(logSubscription());
  logSubscription() = nullptr;
}

void AddFileActions(HandlerTable& table) {
  table.emplace("updateGeoData", handleUpdateGeoData);
  table.emplace("getCountryCode", handleGetCountryCode);
  table.emplace("getProxyExitCountry", handleGetProxyExitCountry);
  table.emplace("deleteFile", handleDelFile);
  table.emplace("startLog", handleStartLog);
  table.emplace("stopLog", handleStopLog);
}

}  // namespace krav::bridge
