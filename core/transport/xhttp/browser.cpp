/*
 * Fills in the headers of a browser, or of curl, picked by a keyword in User-Agent. Version
 * numbers are worked out from the date: the days since an anchor, less a random lag, are mapped to
 * a release number. DefaultBrowserVersions draws the lags once per process, and
 * TryDefaultHeadersWith turns the versions into a user agent and, for Chrome and Edge, client
 * hints built by ChromeBrands. The computing functions take the time and the draws as arguments,
 * so equal input gives equal text.
 */
#include "transport/xhttp/browser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace krav::transport::xhttp {

namespace {

using namespace std::chrono;

// The time of day is floored away, so versions computed from this change at midnight UTC.
int64_t Days(SysSeconds t) { return floor<days>(t).time_since_epoch().count(); }
int64_t Days(year_month_day d) { return sys_days(d).time_since_epoch().count(); }

std::string Quoted(std::string_view name, std::string_view version) {
  std::string s;
  s += '"';
  s += name;
  s += "\";v=\"";
  s += version;
  s += '"';
  return s;
}

// Exact-case names are stored as written; HTTP/1.1 sends them so.
void SetExact(Header& h, const char* name, std::string value) { h[name] = {std::move(value)}; }

void SetIfEmpty(Header& h, const char* name, const char* value) {
  if (!HasHeaderValue(h, name)) SetHeader(h, name, value);
}

}  // namespace

// Squaring r, a draw in [0, 1), makes short lags likelier than long ones. Day 100 after the anchor
// with r = 0.5 gives n = 100 - 26 - 35 = 39, and 39 / 35 = 1, so 145. Division truncates towards
// zero, so n from -34 to 34 gives 144.
int ChromeVersion(SysSeconds now, double r) {
  int64_t n = Days(now) - Days(2026y / January / 13) - int64_t(std::floor(105 * r * r)) - 35;
  return int(144 + n / 35);
}

// Same scheme in 30-day steps: day 100 with r = 0.5 leaves 100 - 12 - 25 = 63 days, so 128 + 2 =
// 130.
int FirefoxVersion(SysSeconds now, double r) {
  int64_t n = Days(now) - Days(2024y / July / 29) - int64_t(std::floor(50 * r * r)) - 25;
  return int(128 + n / 30);
}

// Here the quotient is the minor number: day 174 with r = 0 leaves 114 days, two steps of 57, so
// 8.2.0.
std::string CurlVersion(SysSeconds now, double r) {
  int64_t n = Days(now) - Days(2023y / March / 20) - int64_t(std::floor(165 * r * r)) - 60;
  return "8." + std::to_string(n / 57) + ".0";
}

std::string SafariVersion(SysSeconds now, double r) {
  static constexpr std::array<int, 25> kMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                                 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
  const auto extra = days(int64_t(std::floor(75 * r * r * r)));
  int y = int(year_month_day(floor<days>(now)).year());
  auto release = SysSeconds(sys_days(year(y) / September / 23) + extra);
  // Before this year's release day the previous year's release still counts. For 2026-01-10 with r
  // = 0, y becomes 2025 and the major number 26.
  if (now < release) {
    --y;
    release = SysSeconds(sys_days(year(y) / September / 23) + extra);
  }
  // Steps of 15 days (1296000 seconds) index kMinor: 109 days after release give k = 7, so minor
  // 2. The clamp keeps k inside the 25 entries.
  int64_t k = (now - release).count() / 1296000;
  k = std::clamp<int64_t>(k, 0, 24);
  return std::to_string(y - 1999) + "." + std::to_string(kMinor[size_t(k)]);
}

BrowserVersions ComputeBrowserVersions(SysSeconds now, double rChrome, double rFirefox, double rSafari,
                                       double rCurl) {
  return {ChromeVersion(now, rChrome), FirefoxVersion(now, rFirefox), SafariVersion(now, rSafari),
          CurlVersion(now, rCurl)};
}

const BrowserVersions& DefaultBrowserVersions() {
  // Initialised once, even with concurrent first calls; a process left running keeps these
  // versions while the calendar moves on.
  static const BrowserVersions v = [] {
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> u(0, 1);
    auto now = floor<seconds>(system_clock::now());
    double a = u(rng), b = u(rng), c = u(rng), d = u(rng);
    return ComputeBrowserVersions(now, a, b, c, d);
  }();
  return v;
}

// Everything follows from c, which must not be negative because its remainders are array indexes.
// For 144 the made-up brand is Not(A:Brand with version 8, and it comes first.
std::string ChromeBrands(int c, bool edge) {
  static constexpr std::array<char, 11> kGrease = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
  static constexpr std::array<const char*, 3> kGreaseVersions = {"8", "99", "24"};
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  const std::string v = std::to_string(c);
  std::string grease = "Not";
  grease += kGrease[size_t(c % 11)];
  grease += 'A';
  grease += kGrease[size_t((c + 1) % 11)];
  grease += "Brand";
  std::array<std::string, 3> brands = {Quoted(grease, kGreaseVersions[size_t(c % 3)]), Quoted("Chromium", v),
                                       Quoted(edge ? "Microsoft Edge" : "Google Chrome", v)};
  std::array<std::string, 3> placed;
  const auto& order = kOrders[size_t(c % 6)];
  // order[i] is the slot brand i goes to, not the brand in slot i: {1, 2, 0} puts the third brand
  // first.
  for (size_t i = 0; i < 3; ++i) placed[size_t(order[i])] = brands[i];
  return placed[0] + ", " + placed[1] + ", " + placed[2];
}

void TryDefaultHeadersWith(Header& h, std::string_view profile) {
  TryDefaultHeadersWith(h, profile, DefaultBrowserVersions());
}

void TryDefaultHeadersWith(Header& h, std::string_view profile, const BrowserVersions& v) {
  std::string browser;
  // A missing header means chrome, while an entry with no values leaves the headers untouched.
  // Otherwise the first value is the keyword, and one that matches no branch, such as a full user
  // agent string, changes nothing.
  auto ua = h.find("User-Agent");
  if (ua == h.end()) browser = "chrome";
  else if (ua->second.empty()) return;
  else browser = ua->second.front();

  const std::string chromeUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                               std::to_string(v.Chrome) + ".0.0.0 Safari/537.36";
  if (browser == "chrome" || browser == "edge") {
    const bool edge = browser == "edge";
    SetExact(h, "Sec-CH-UA", ChromeBrands(v.Chrome, edge));
    SetExact(h, "Sec-CH-UA-Mobile", "?0");
    SetExact(h, "Sec-CH-UA-Platform", "\"Windows\"");
    SetExact(h, "DNT", "1");
    SetHeader(h, "User-Agent", edge ? chromeUA + " Edg/" + std::to_string(v.Chrome) + ".0.0.0" : chromeUA);
    SetHeader(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    const std::string f = std::to_string(v.Firefox);
    SetHeader(h, "User-Agent",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + f + ".0) Gecko/20100101 Firefox/" + f + ".0");
    SetExact(h, "DNT", "1");
    SetHeader(h, "Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    SetHeader(h, "User-Agent",
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
                  v.Safari + " Safari/605.1.15");
    SetHeader(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    SetHeader(h, "User-Agent", "curl/" + v.Curl);
    return;
  } else if (browser == kLibraryDefaultKeyword) {
    h.erase("User-Agent");
    return;
  } else {
    return;
  }
  // curl and the library default have returned by now, so just the browser keywords can get fetch
  // headers. The values below set through SetIfEmpty give way to ones already configured.
  if (profile != "fetch") return;
  SetHeader(h, "Sec-Fetch-Mode", "cors");
  SetHeader(h, "Sec-Fetch-Dest", "empty");
  SetHeader(h, "Sec-Fetch-Site", "same-origin");
  if (browser == "firefox") SetIfEmpty(h, "Priority", "u=4");
  else if (browser == "safari") SetIfEmpty(h, "Priority", "u=3, i");
  else SetIfEmpty(h, "Priority", "u=1, i");
  SetIfEmpty(h, "Cache-Control", "no-cache");
  SetIfEmpty(h, "Pragma", "no-cache");
  SetIfEmpty(h, "Accept", "*/*");
}

}  // namespace krav::transport::xhttp
