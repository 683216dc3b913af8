// The UDP NAT table of the tunnel: one entry per client key (the client's
// address as the inbound sees it) holding the flow's sender, plus the local
// sockets that some inbounds keep per entry.
//
// Safe for calls from any task; GetOrCreate stores at most one entry per key
// and calls its maker at most once for it.
#pragma once

#include "common/tunnel.hpp"
#include "common/xsync/map.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace krav::component::nat {

class Table final : public ::krav::NatTable {
 public:
  // The sender of key and true, or a new entry with maker's sender and false.
  // maker runs under the table's bucket lock: it must not use this table.
  std::pair<PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<PacketSenderPtr()>& maker) override;
  void Delete(const std::string& key) override;

  // Local sockets of an entry; all of them do nothing (or give null / false)
  // for a key without an entry.
  bool AddForLocalConn(const std::string& key, const std::string& socketKey,
                       DatagramConnPtr conn) override;
  void DeleteForLocalConn(const std::string& key, const std::string& socketKey) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& socketKey) override;
  DatagramConnPtr GetForLocalConn(const std::string& key, const std::string& socketKey) override;
  // A new lock comes back held (loaded = false); null for a key without an
  // entry.
  std::pair<std::shared_ptr<AsyncMutex>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& socketKey) override;
  void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& socketKey, const DatagramConnPtr& conn)>& visit) override;

  // The sender of key; null without an entry.
  PacketSenderPtr Load(const std::string& key);
  // Entries now in the table.
  int64_t Size() { return mapping_.Size(); }

 private:
  struct Entry {
    explicit Entry(PacketSenderPtr s) : sender(std::move(s)) {}
    const PacketSenderPtr sender;
    std::mutex mu;  // guards the two local tables
    std::unordered_map<std::string, DatagramConnPtr> localConns;
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> localLocks;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr Find(const std::string& key);

  xsync::Map<std::string, EntryPtr> mapping_;
};

std::shared_ptr<Table> New();

}  // namespace krav::component::nat
