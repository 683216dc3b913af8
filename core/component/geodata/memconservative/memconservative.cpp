/*
 * Extracts a single GeoIP or GeoSite entry from a data file without decoding the rest. Decode
 * opens the file and emitBytes steps through the entries until the code matches, returning that
 * entry's raw bytes. UnmarshalInto parses them into the cache and hands out a pointer, from which
 * the loader copies the records. When the walk reports a read or layout fault, the whole file is
 * decoded and searched instead. The shared error objects carry that distinction from emitBytes to
 * UnmarshalInto.
 */
#include "component/geodata/memconservative/memconservative.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"
#include "component/geodata/standard/standard.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace krav::component::geodata::memconservative {

// Like the four below, built on first use and returned by reference, so that callers can tell the
// outcomes apart with Is.
const Error& errCodeNotFound() {
  static const Error e = Error::New("code not found");
  return e;
}
const Error& errFailedToReadBytes() {
  static const Error e = Error::New("failed to read bytes");
  return e;
}
const Error& errFailedToReadExpectedLenBytes() {
  static const Error e = Error::New("failed to read expected length of bytes");
  return e;
}
const Error& errInvalidGeodataFile() {
  static const Error e = Error::New("invalid geodata file");
  return e;
}
const Error& errInvalidGeodataVarintLength() {
  static const Error e = Error::New("invalid geodata varint length");
  return e;
}

namespace {

// A protocol-buffer varint of at most 10 bytes; none when malformed.
std::optional<uint64_t> Varint(std::string_view b) {
  if (b.empty() || b.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<uint8_t>(b[i]);
    // Nine bytes supply 63 bits, so the tenth may add just bit 63; anything above 1 would overflow
    // 64 bits.
    if (i == 9 && c > 1) return std::nullopt;
    // The low seven bits of each byte are joined with the least significant group first: 0xAC 0x02
    // gives 44 + (2 << 7) = 300. The continuation bit is dropped, as the caller has already used
    // it to find the end.
    v |= uint64_t(c & 0x7f) << (7 * i);
  }
  return v;
}

// The faults that justify decoding the whole file. "code not found" and a failure to open are left
// out, because a second read is not expected to change them.
bool IsSearchFault(const Error& e) {
  return e.Is(errFailedToReadBytes()) || e.Is(errFailedToReadExpectedLenBytes()) ||
         e.Is(errInvalidGeodataFile()) || e.Is(errInvalidGeodataVarintLength());
}

// The returned pointer refers to a map node, so it stays valid while later entries are added and
// ends with the cache object that owns the map.
template <class Entry, class List>
Result<const Entry*> UnmarshalInto(std::map<std::string, Entry>& m, const std::string& fileName,
                                   std::string_view code, std::string_view what, std::string_view notFound) {
  const std::string path = homePaths().Resolve(fileName);
  // Lower-casing lets "CN" and "cn" share one cached entry.
  std::string key = ToLower(path + ":" + std::string(code));
  if (auto it = m.find(key); it != m.end()) return &it->second;

  auto notFoundErr = [&] { return errorf("{} {} not found in {}", notFound, code, fileName); };
  auto body = Decode(path, code);
  if (body) {
    Entry e;
    if (!e.ParseFromString(*body)) return errorf("proto: cannot parse invalid wire-format data");
    return &m.emplace(std::move(key), std::move(e)).first->second;
  }
  // The walk ended without a layout fault, so the missing code is reported without decoding the
  // file again.
  if (body.error().Is(errCodeNotFound())) return notFoundErr();
  if (!IsSearchFault(body.error())) return body.error();

  log::Warnln("failed to decode {} file: {}{}", what, fileName, ", fallback to the original ReadFile method");
  auto whole = standard::ReadFile(path);
  if (!whole) return whole.error();
  List list;
  if (!list.ParseFromString(*whole)) return errorf("proto: cannot parse invalid wire-format data");
  // The list is local and about to be destroyed, so the first matching entry is moved into the
  // cache instead of copied.
  for (auto& e : *list.mutable_entry())
    if (EqualFoldASCII(e.country_code(), code)) return &m.emplace(std::move(key), std::move(e)).first->second;
  return notFoundErr();
}

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<CIDRList> LoadIPByPath(const std::string& fileName, std::string_view code) override {
    auto e = ip_.Unmarshal(fileName, code);
    // The records are copied out because the cached entry dies with this loader, while the list
    // outlives it.
    Result<CIDRList> out = e ? Result<CIDRList>(CIDRList((*e)->cidr().begin(), (*e)->cidr().end()))
                             : Result<CIDRList>(errorf("failed to decode geodata file: {}, base error: {}",
                                                       fileName, e.error()));
    // Asks glibc to return free heap memory to the system, now that the read buffers of the load
    // have been released.
    malloc_trim(0);
    return out;
  }
  Result<CIDRList> LoadIPByBytes(std::string_view, std::string_view) override {
    return errorf("memConservative do not support LoadIPByBytes");
  }
  Result<DomainList> LoadSiteByPath(const std::string& fileName, std::string_view code) override {
    auto e = site_.Unmarshal(fileName, code);
    Result<DomainList> out =
        e ? Result<DomainList>(DomainList((*e)->domain().begin(), (*e)->domain().end()))
          : Result<DomainList>(
                errorf("failed to decode geodata file: {}, base error: {}", fileName, e.error()));
    malloc_trim(0);
    return out;
  }
  Result<DomainList> LoadSiteByBytes(std::string_view, std::string_view) override {
    return errorf("memConservative do not support LoadSiteByBytes");
  }

 private:
  GeoIPCache ip_;
  GeoSiteCache site_;
};

}  // namespace

// A state machine over a seekable file positioned at an entry: 1 entry tag, 2 entry length L, 3
// code tag, 4 code length n, 5 code, 6 entry body. Each round reads want bytes, then handles the
// step. For the bytes 0A 04 0A 02 43 4E, L is 4, the body starts at offset 2, n is 2 and the code
// is "CN"; a match returns the last four bytes, a mismatch seeks to offset 6.
Result<std::string> emitBytes(std::FILE* f, std::string_view code) {
  struct stat st {};
  // A size of -1 means the file could not be measured, which turns off the check of L against the
  // file's end.
  const int64_t size = ::fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  int step = 1;
  uint64_t L = 0, n = 0;
  size_t k = 0;
  int64_t entryStart = 0;  // offset of the current entry's body
  std::string lenBuf;
  size_t want = 1;
  std::string buf;
  for (;;) {
    buf.resize(want);
    // An empty code makes want zero; the read is then skipped and step 5 compares an empty string.
    const size_t got = want ? std::fread(buf.data(), 1, want, f) : 0;
    if (got == 0 && want > 0) {
      if (std::feof(f)) return errCodeNotFound();
      return errFailedToReadBytes();
    }
    if (got < want) return errFailedToReadExpectedLenBytes();
    switch (step) {
      case 1:
      case 3:
        // 0x0A is the protocol-buffer tag for field 1 with a length-delimited value, (1 << 3) | 2.
        // Both the entry and the code inside it must start with it.
        if (static_cast<uint8_t>(buf[0]) != 0x0A) return errInvalidGeodataFile();
        ++step;
        want = 1;
        break;
      case 2:
      case 4: {
        lenBuf += buf[0];
        // A set high bit announces another byte. Ten bytes are the longest varint, so a tenth that
        // still continues is malformed.
        if (static_cast<uint8_t>(buf[0]) >= 0x80) {
          if (lenBuf.size() >= 10) return errInvalidGeodataVarintLength();
          want = 1;
          break;
        }
        auto v = Varint(lenBuf);
        if (!v) return errInvalidGeodataVarintLength();
        if (step == 2) {
          L = *v;
          entryStart = std::ftell(f);
          // An entry that runs past the end of the file cannot be walked.
          if (size >= 0 && L > static_cast<uint64_t>(size - entryStart)) return errInvalidGeodataFile();
          want = 1;
        } else {
          // The body spends one byte on the tag, k on the length and n on the code. Testing L
          // against 1 + k first keeps the unsigned subtraction from wrapping. With L = 4 and k =
          // 1, n may be at most 2.
          n = *v;
          k = lenBuf.size();
          // The code has to lie inside its entry, or the skip below would
          // move backwards.
          if (L < 1 + k || n > L - 1 - k) return errInvalidGeodataFile();
          want = static_cast<size_t>(n);
        }
        lenBuf.clear();
        ++step;
        break;
      }
      case 5:
        if (EqualFoldASCII(buf, code)) {
          // Goes back to the start of the body, since parsing needs the tag and code that were
          // already read as well as what follows.
          std::fseek(f, entryStart, SEEK_SET);
          step = 6;
          want = static_cast<size_t>(L);
          if (want == 0) return std::string();
        } else {
          std::fseek(f, entryStart + static_cast<int64_t>(L), SEEK_SET);
          step = 1;
          want = 1;
        }
        break;
      case 6:
        return buf;
    }
  }
}

Result<std::string> Decode(const std::string& path, std::string_view code) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errorf("failed to open file: {}, base error: {}", path, std::strerror(errno));
  auto r = emitBytes(f, code);
  std::fclose(f);
  return r;
}

// The two caches differ in their message types and in the wording of errors, such as "country code
// xx not found in GeoIP.dat" against "list xx not found in GeoSite.dat".
Result<const router::GeoIP*> GeoIPCache::Unmarshal(const std::string& fileName, std::string_view code) {
  return UnmarshalInto<router::GeoIP, router::GeoIPList>(m_, fileName, code, "geoip", "country code");
}

Result<const router::GeoSite*> GeoSiteCache::Unmarshal(const std::string& fileName, std::string_view code) {
  return UnmarshalInto<router::GeoSite, router::GeoSiteList>(m_, fileName, code, "geosite", "list");
}

std::unique_ptr<LoaderImplementation> NewLoader() { return std::make_unique<memConservativeLoader>(); }

}  // namespace krav::component::geodata::memconservative
