/*
 * Builds the static host table from the raw `hosts` section and answers lookups in it. parseHosts
 * turns each value into a list of texts, NewHostValue turns the texts into addresses or one
 * domain, and the results fill a trie that a HostTable then owns. Walk follows domain values from
 * entry to entry and may fall back to the system's hosts file for a name without an entry; Search
 * keeps a result of the wanted kind and drops the rest. All inserts come before the table is
 * handed out, and lookups are const.
 */
#include "config/hosts.hpp"

#include "component/resolver/resolver.hpp"
#include "dns/facade.hpp"
#include "dns/hosts_file.hpp"

#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "common/structure/text.hpp"
#include "component/iface/iface.hpp"
#include "component/iface/system.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace krav::config {

namespace {

using component::trie::ErrInvalidDomain;



// A value in its default text form, containers written out as "[a b]" and
// "map[k:v]".
void AppendText(std::string& out, const structure::Value& v) {
  using structure::Type;
  // Containers recurse, so a list of 1 and true gives "[1 true]", and a null inside a list gives
  // "<nil>".
  switch (v.type()) {
    case Type::Null: out += "<nil>"; break;
    case Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Type::Int: out += fmt::format("{}", v.AsInt()); break;
    case Type::Uint: out += fmt::format("{}", v.AsUint()); break;
    case Type::Float: out += structure::text::FormatReal(v.AsFloat()); break;
    case Type::String: out += v.AsString(); break;
    case Type::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      break;
    }
    case Type::Map: {
      out += "map[";
      bool first = true;
      for (const auto& e : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e.key);
        out += ':';
        AppendText(out, e.value);
      }
      out += ']';
      break;
    }
  }
}

std::string Text(const structure::Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// One text, or a list of values in text form.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  // A string is kept whole as one text and is not split. A bare number, boolean, null or mapping
  // reaches the error below, though inside a list the same value is accepted in text form.
  if (const auto* s = v.IfString()) return std::vector<std::string>{*s};
  if (const auto* l = v.IfList()) {
    std::vector<std::string> out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(Text(e));
    return out;
  }
  return errorf("value format error, must be string or array");
}

// The machine's own addresses for "lan": neither loopback nor link-local.
Result<std::vector<std::string>> LanAddrs(const InterfaceAddrLister& lister) {
  // An empty lister means the system's own listing.
  auto prefixes = lister ? lister() : Result<std::vector<IpPrefix>>(SystemInterfaceAddrs());
  if (!prefixes) return prefixes.error();
  std::vector<std::string> out;
  for (const auto& p : *prefixes) {
    const IpAddr ip = p.Addr();
    if (!ip.IsValid() || ip.IsLoopback() || component::iface::IsLinkLocalUnicast(ip)) continue;
    out.push_back(ip.String());
  }
  return out;
}

}  // namespace

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // ".a.example." has become "a.example" here and passes; "router" has no dot left, and "..." has
  // become empty, so both fail.
  if (domain.find('.') == std::string_view::npos) return ErrInvalidDomain();
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return v;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return errorf("value is empty");
  // A single text may be of either kind: what does not parse as an address is tried as a domain.
  // With two or more texts there is no such second try.
  if (values.size() == 1) {
    auto ip = IpAddr::Parse(values.front());
    if (!ip) return NewHostValueByDomain(values.front());
    return HostValue{false, {ip->Unmap()}, ""};
  }
  HostValue v;
  v.IPs.reserve(values.size());
  for (const auto& text : values) {
    auto ip = IpAddr::Parse(text);
    if (!ip) return ip.error();
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

HostTable::Lookup HostTable::Walk(std::string_view host, bool wantDomain) const {
  const auto* node = trie_.Search(host);
  if (!node) {
    // Names without an entry of their own may be in the system's hosts
    // file when the DNS section asks for it.
    if (wantDomain || dns::SystemHostsDisabled() || !component::resolver::UseSystemHosts()) return {};
    // The file's addresses pass through the same NewHostValue as configured ones, so one bad
    // address among several discards the whole entry, and a result that is a domain counts as no
    // entry.
    auto entry = dns::LookupStaticHost(host);
    if (!entry) return {};
    auto v = NewHostValue(entry->addrs);
    if (!v || v->IsDomain) return {};
    return Lookup{std::move(*v), true};
  }
  // Points into the trie, which stays unchanged once the table is built; the value is copied only
  // at the return.
  const HostValue* cur = &node->data;
  // A wildcard entry may map to a name that it matches itself: the walk
  // ends at the first name it meets again.
  std::unordered_set<std::string> seen;
  if (cur->IsDomain && !wantDomain) seen.insert(ToLower(host));
  while (cur->IsDomain && !wantDomain) {
    std::string next = ToLower(cur->Domain);
    // With "*.example.com" mapped to "a.example.com", a search for "b.example.com" steps to
    // "a.example.com", meets the same entry again and stops here, giving the domain with found
    // false.
    if (seen.contains(next)) break;
    const auto* n = trie_.Search(next);
    if (!n) break;
    seen.insert(std::move(next));
    cur = &n->data;
  }
  // When a domain is wanted the loop never runs, so this is the name's own entry. A value of the
  // other kind is still returned, with found false, for callers of WalkHosts.
  return Lookup{*cur, cur->IsDomain == wantDomain};
}

std::optional<HostValue> HostTable::Search(std::string_view host, bool wantDomain) const {
  auto r = Walk(host, wantDomain);
  if (!r.found) return std::nullopt;
  return std::move(r.value);
}

Result<std::vector<IpPrefix>> SystemInterfaceAddrs() {
  auto ifaces = component::iface::ListSystemInterfaces();
  if (!ifaces) return ifaces.error();
  std::vector<IpPrefix> out;
  for (const auto& i : *ifaces) {
    // One interface whose addresses could not be read fails the whole listing; no partial list is
    // returned.
    if (i.AddrsErr) return i.AddrsErr;
    out.insert(out.end(), i.Iface.Addresses.begin(), i.Iface.Addresses.end());
  }
  return out;
}

Result<HostTablePtr> parseHosts(const RawConfig& raw, const InterfaceAddrLister& lanAddrs) {
  HostTable::Trie trie;
  if (auto st = trie.Insert("localhost", HostValue{false, {IpAddr::V4(127, 0, 0, 1)}, ""}); !st)
    log::Errorln("insert localhost to host error: {}", st.error());

  for (const auto& [name, value] : raw.Hosts) {
    auto texts = ToStringSlice(value);
    if (!texts) return texts.error();
    // Only a lone "lan" is special, as a string or a one-item list. Among several texts it has to
    // parse as an address like the others.
    if (texts->size() == 1 && texts->front() == "lan") {
      if (auto addrs = LanAddrs(lanAddrs); addrs) {
        *texts = std::move(*addrs);
      } else {
        // texts still holds "lan" after a failed listing. It has no dot, so NewHostValue refuses
        // it and the parse ends with an error.
        log::Errorln("insert lan to host error: {}", addrs.error());
      }
    }
    auto hv = NewHostValue(*texts);
    if (!hv) return errorf("{} is not a valid value", Text(value));

    if (hv->IsDomain) {
      // A mapping that leads back to this name would send lookups round
      // for ever. Names met twice (a wildcard matching its own target) end
      // the walk.
      const std::string self = ToLower(name);
      std::unordered_set<std::string> seen;
      std::string target = ToLower(hv->Domain);
      // The trie holds only the entries inserted so far, so the entry that closes a loop is the
      // one that fails: with a.com -> b.com in place, b.com -> a.com starts at a.com, finds b.com
      // as its next name and returns the error.
      while (!seen.contains(target)) {
        const auto* node = trie.Search(target);
        if (!node || !node->data.IsDomain) break;
        std::string next = ToLower(node->data.Domain);
        if (next == self) return errorf("{}, there is a cycle in domain name mapping", name);
        seen.insert(std::move(target));
        target = std::move(next);
      }
    }
    // A pattern the trie refuses is dropped.
    (void)trie.Insert(name, std::move(*hv));
  }
  // The last change to the trie: the HostTable takes it over and gives const access only.
  trie.Optimize();
  return std::make_shared<HostTable>(std::move(trie));
}

}  // namespace krav::config
