/*
 * Accepts VMess connections: finds the user a request header belongs to, decrypts and parses the
 * header, and returns a connection for the body. Accept tries the first 16 bytes in the legacy
 * table and, failing that, reads the rest of the AEAD front and tries the users' command keys. The
 * user list, legacy table and seen auth IDs share one mutex, which is not held across a co_await.
 * Legacy users match only once Refresh has run after they were added.
 */
#include "transport/vmess/server.hpp"

#include "common/utils/uuid.hpp"
#include "net/conn/io.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/vmess/body.hpp"
#include "transport/vmess/conn.hpp"

#include <cstring>

namespace krav::transport::vmess {

namespace {

// These errors are allocated once and never freed, so references to them stay valid even during
// program exit.
const Error& errInvalidUser() {
  static const Error& e = *new Error(Error::New("invalid user"));
  return e;
}
const Error& errReplayed() {
  static const Error& e = *new Error(Error::New("replayed request"));
  return e;
}
const Error& errTimestamp() {
  static const Error& e = *new Error(Error::New("bad timestamp"));
  return e;
}
const Error& errSecurity() {
  static const Error& e = *new Error(Error::New("unsupported security"));
  return e;
}

// The legacy header's plain bytes, read through its CFB stream.
awaitable<Result<std::vector<uint8_t>>> readLegacyPlain(StreamConn& c, shadowsocks::Keystream& ks) {
  std::vector<uint8_t> plain;
  // Reads n more bytes and decrypts them in place. The keystream keeps its position between calls,
  // so bytes must be taken strictly in order and none twice.
  auto take = [&](size_t n) -> awaitable<Status> {
    size_t at = plain.size();
    plain.resize(at + n);
    auto st = co_await net::ReadFull(c, std::span<uint8_t>(plain).subspan(at));
    if (!st.ok()) co_return st;
    ks.XOR(plain.data() + at, n);
    co_return Status();
  };
  // The fixed part: version 1, IV 16, key 16, then response byte, option, padding and security,
  // reserved and command, one byte each. That puts the padding length at index 35 and the command
  // at 37.
  if (auto st = co_await take(38); !st.ok()) co_return st.error();
  if (plain[0] != kVersion) co_return Error::New("invalid header");
  if (plain[37] != kCommandMux) {
    // Two port bytes and the address type, which lands at index 40.
    if (auto st = co_await take(3); !st.ok()) co_return st.error();
    size_t addr = 0;
    switch (plain[40]) {
      case 1: addr = 4; break;
      case 3: addr = 16; break;
      // A domain name carries its own length byte, at index 41, ahead of the name.
      case 2: {
        if (auto st = co_await take(1); !st.ok()) co_return st.error();
        addr = plain[41];
        break;
      }
      default: co_return Error::New("invalid header");
    }
    if (auto st = co_await take(addr); !st.ok()) co_return st.error();
  }
  // The high four bits give the padding length and 4 more bytes hold the checksum: 0x53 means 5 +
  // 4 = 9 bytes. The checksum itself is left to ParseHeaderPlain.
  if (auto st = co_await take(size_t(plain[35] >> 4) + 4); !st.ok()) co_return st.error();
  co_return plain;
}

}  // namespace

Server::Server(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

int64_t Server::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

void Server::AddUser(std::string name, std::string_view id, int alterID) {
  User u;
  u.name = std::move(name);
  u.id = utils::UUIDMap(id).bytes;
  u.cmdKey = CmdKey(u.id);
  // With alterID 0 the list stays empty and the user is AEAD only. With 2 it holds three IDs, each
  // later one derived from the one before.
  if (alterID > 0) {
    u.alterIDs.push_back(u.id);
    Key16 next = u.id;
    for (int i = 0; i < alterID; ++i) {
      next = NextID(next);
      u.alterIDs.push_back(next);
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = byID_.find(u.id); it != byID_.end()) {
    // The replacement keeps its slot. Entries are never removed or moved to another index, so
    // indexes held in byID_ and legacy_ stay in range.
    users_[it->second] = std::move(u);
    return;
  }
  byID_[u.id] = users_.size();
  users_.push_back(std::move(u));
}

bool Server::HasLegacyUsers() const {
  std::lock_guard lock(mu_);
  for (const auto& u : users_)
    if (!u.alterIDs.empty()) return true;
  return false;
}

void Server::Refresh() {
  int64_t t0 = now();
  std::map<Key16, LegacyMatch> table;
  {
    std::lock_guard lock(mu_);
    // Each ID gets an entry for every second of the window, 241 in all, so three IDs cost 723
    // hashes. Storing the second with the user lets Accept derive the header's IV later.
    for (size_t i = 0; i < users_.size(); ++i)
      for (const auto& id : users_[i].alterIDs)
        for (int64_t t = t0 - kTimeWindow; t <= t0 + kTimeWindow; ++t)
          table[LegacyAuth(id, uint64_t(t))] = {i, uint64_t(t)};
  }
  std::lock_guard lock(mu_);
  // The new table replaces the old one whole, which also drops the seconds that have left the
  // window.
  legacy_ = std::move(table);
}

Result<Server::LegacyMatch> Server::MatchLegacy(std::span<const uint8_t, 16> auth) const {
  Key16 k;
  std::memcpy(k.data(), auth.data(), 16);
  std::lock_guard lock(mu_);
  auto it = legacy_.find(k);
  if (it == legacy_.end()) return errInvalidUser();
  return it->second;
}

Result<Server::AEADMatch> Server::MatchAEAD(std::span<const uint8_t, kAEADHeaderFront> front) {
  int64_t t = now();
  std::lock_guard lock(mu_);
  // The front names no user, so keys are tried in turn until one opens it; the cost grows with the
  // number of users.
  for (size_t i = 0; i < users_.size(); ++i) {
    auto f = OpenAEADHeaderFront(users_[i].cmdKey, front);
    if (!f.ok()) continue;
    // Once a key has opened the front the user is settled, so a bad time ends the search instead
    // of moving on to the next key.
    if (f->unixTime < t - kTimeWindow || f->unixTime > t + kTimeWindow) return errTimestamp();
    Key16 authID;
    std::memcpy(authID.data(), front.data(), 16);
    // Auth IDs older than the window can no longer be replayed.
    if (t - lastSweep_ > kTimeWindow) {
      // Runs only when more than a window has passed since the last sweep, so the whole map is not
      // walked for every connection.
      for (auto it = seen_.begin(); it != seen_.end();)
        it = it->second < t - kTimeWindow ? seen_.erase(it) : std::next(it);
      lastSweep_ = t;
    }
    // emplace fails when the auth ID is already present. The ID is recorded before the rest of the
    // header is read, so it stays used up even if that later fails.
    if (!seen_.emplace(authID, f->unixTime).second) return errReplayed();
    return AEADMatch{i, f->sealedLength};
  }
  return errInvalidUser();
}

awaitable<Result<Server::Accepted>> Server::Accept(StreamConnPtr c) {
  std::array<uint8_t, kAEADHeaderFront> front{};
  // Only 16 bytes at first: in a legacy request the encrypted header starts right after them, and
  // reading further would take bytes that readLegacyPlain needs.
  if (auto st = co_await net::ReadFull(*c, std::span<uint8_t>(front).first(16)); !st.ok()) co_return st.error();
  RequestHeader h;
  User user;
  auto legacy = MatchLegacy(std::span<const uint8_t, 16>(front.data(), 16));
  if (legacy.ok()) {
    {
      // Copied under the lock, because AddUser may replace the entry or reallocate the vector
      // while this coroutine is suspended.
      std::lock_guard lock(mu_);
      user = users_[legacy->user];
    }
    auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, user.cmdKey,
                                        LegacyHeaderIV(legacy->unixTime), true);
    if (!ks.ok()) co_return ks.error();
    auto plain = co_await readLegacyPlain(*c, **ks);
    if (!plain.ok()) co_return plain.error();
    auto parsed = ParseHeaderPlain(*plain, false);
    if (!parsed.ok()) co_return parsed.error();
    h = std::move(*parsed);
  } else {
    // The remaining 26 bytes of the front: the 18-byte sealed length and the 8-byte nonce.
    if (auto st = co_await net::ReadFull(*c, std::span<uint8_t>(front).subspan(16)); !st.ok()) co_return st.error();
    auto m = MatchAEAD(front);
    if (!m.ok()) co_return m.error();
    {
      std::lock_guard lock(mu_);
      user = users_[m->user];
    }
    std::vector<uint8_t> rest(m->sealedLength);
    if (auto st = co_await net::ReadFull(*c, rest); !st.ok()) co_return st.error();
    auto plain = OpenAEADHeaderRest(user.cmdKey, front, rest);
    if (!plain.ok()) co_return plain.error();
    auto parsed = ParseHeaderPlain(*plain, true);
    if (!parsed.ok()) co_return parsed.error();
    h = std::move(*parsed);
  }
  const Session& s = h.session;
  // Leaves numbers 3 to 6. Auto is refused because the body needs a definite cipher.
  if (s.security == Security::Legacy || s.security == Security::Auto || uint8_t(s.security) > 6 ||
      uint8_t(s.security) == 0)
    co_return errSecurity();
  if (s.command != kCommandTCP && s.command != kCommandUDP && s.command != kCommandMux)
    co_return Error::New("invalid header");
  Accepted out;
  out.command = s.command;
  out.user = user.name;
  if (s.command != kCommandMux) {
    size_t used = 0;
    if (!AddressToSocks(h.address, out.target, used)) co_return Error::New("invalid header");
  }
  // The first byte returns the check byte from the request; option, command and command length are
  // 0.
  uint8_t resp[4] = {s.responseV, 0, 0, 0};
  std::vector<uint8_t> header;
  if (s.aead) {
    header = SealAEADResponse(s, resp);
  } else {
    auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, s.responseKey, s.responseIV, false);
    if (!ks.ok()) co_return ks.error();
    header.assign(resp, resp + 4);
    (*ks)->XOR(header.data(), header.size());
  }
  // The server writes with the response body's keys and reads with the request body's.
  auto w = Body::New(ResponseBody(s), false);
  if (!w.ok()) co_return w.error();
  auto r = Body::New(RequestBody(s), true);
  if (!r.ok()) co_return r.error();
  // Nothing has been written to the client yet; the encoded response header is handed to the
  // connection along with both body codecs.
  out.conn = std::make_shared<ClientConn>(ClientConn::ServerSide{}, std::move(c), s, std::move(header),
                                          std::move(*w), std::move(*r));
  co_return out;
}

}  // namespace krav::transport::vmess
