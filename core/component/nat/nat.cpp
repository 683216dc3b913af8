/*
 * Maps a client key to a shared entry that holds the flow's sender and two tables keyed by socket:
 * local connections and their creation locks. The map does its own locking for entries, while the
 * entry's mutex covers the two inner tables. Methods on local sockets first look the entry up and
 * then lock it, so work on one client does not hold up another's inner tables.
 */
#include "component/nat/nat.hpp"

#include <vector>

namespace krav::component::nat {

std::pair<PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                    const std::function<PacketSenderPtr()>& maker) {
  // Keeps hold of the entry this call inserts, so its sender can be returned without a second
  // lookup.
  EntryPtr made;
  auto [entry, loaded] = mapping_.LoadOrStoreFn(key, [&maker, &made] {
    made = std::make_shared<Entry>(maker());
    return made;
  });
  if (loaded) return {entry->sender, true};
  return {made->sender, false};
}

void Table::Delete(const std::string& key) { mapping_.LoadAndDelete(key); }

PacketSenderPtr Table::Load(const std::string& key) {
  auto entry = Find(key);
  return entry ? entry->sender : nullptr;
}

// The shared pointer keeps the entry usable after a concurrent Delete has taken it out of the map.
Table::EntryPtr Table::Find(const std::string& key) {
  auto [entry, found] = mapping_.Load(key);
  return found ? entry : nullptr;
}

bool Table::AddForLocalConn(const std::string& key, const std::string& socketKey, DatagramConnPtr conn) {
  auto entry = Find(key);
  if (!entry) return false;
  std::lock_guard l(entry->mu);
  entry->localConns[socketKey] = std::move(conn);
  return true;
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& socketKey) {
  auto entry = Find(key);
  if (!entry) return;
  std::lock_guard l(entry->mu);
  entry->localConns.erase(socketKey);
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& socketKey) {
  auto entry = Find(key);
  if (!entry) return;
  std::lock_guard l(entry->mu);
  // This drops the table's reference alone; tasks that still hold the mutex keep it alive, and the
  // next request for socketKey makes a new one.
  entry->localLocks.erase(socketKey);
}

DatagramConnPtr Table::GetForLocalConn(const std::string& key, const std::string& socketKey) {
  auto entry = Find(key);
  if (!entry) return nullptr;
  std::lock_guard l(entry->mu);
  auto it = entry->localConns.find(socketKey);
  return it == entry->localConns.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<AsyncMutex>, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                                  const std::string& socketKey) {
  auto entry = Find(key);
  if (!entry) return {nullptr, false};
  std::lock_guard l(entry->mu);
  // A missing key gets a null slot here, which is how a new lock is told from an existing one.
  auto& slot = entry->localLocks[socketKey];
  if (slot) return {slot, true};
  slot = std::make_shared<AsyncMutex>();
  slot->TryLock();  // held by its creator until the socket is in the table
  return {slot, false};
}

void Table::RangeForLocalConn(
    const std::string& key,
    const std::function<bool(const std::string& socketKey, const DatagramConnPtr& conn)>& visit) {
  auto entry = Find(key);
  if (!entry) return;
  // The copy lets visit run without the entry's mutex, so it may add or delete local sockets of
  // this same entry. It can therefore also see a socket that was removed after the copy.
  std::vector<std::pair<std::string, DatagramConnPtr>> snapshot;
  {
    std::lock_guard l(entry->mu);
    snapshot.assign(entry->localConns.begin(), entry->localConns.end());
  }
  for (const auto& [k, c] : snapshot)
    if (!visit(k, c)) return;
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

}  // namespace krav::component::nat
