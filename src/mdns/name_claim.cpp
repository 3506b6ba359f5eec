/*
 * Decides who owns our names while probing and announcing. ProbeSchedule paces probes, then
 * announcements, and restarts after conflicts or lost tie-breaks. FindConflicts looks through
 * responses for records under our names whose data matches none of ours. JudgeProbe settles
 * simultaneous probes with CompareRecordSets, and NextInstanceName and NextHostName give the next
 * candidate after a loss. Records are compared by class with its top bit cleared, type and
 * uncompressed data; names are compared ignoring ASCII case. Our own addresses, gathered by
 * AllAddresses, are excluded, so our own looped-back packets do not count as conflicts.
 */
#include "mdns/name_claim.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <tuple>

#include "mdns/dns_name.h"
#include "mdns/dns_writer.h"

namespace pelmor::mdns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Clears the top class bit, so class 0x8001 compares equal to 1.
uint16_t PlainClass(const Record& r) { return static_cast<uint16_t>(r.rclass & ~kClassTopBit); }

std::optional<address> AddressOf(const Record& r) {
  if (const auto* a = std::get_if<AData>(&r.data)) return address(address_v4(a->address));
  if (const auto* a = std::get_if<AaaaData>(&r.data)) return address(address_v6(a->address));
  return std::nullopt;
}

// Only A and AAAA records can be ours: true when their address is in own.
bool IsOwn(const Record& r, const OwnAddresses& own) {
  auto a = AddressOf(r);
  return a && std::find(own.begin(), own.end(), *a) != own.end();
}

bool IsInstanceType(uint16_t t) { return t == rrtype::SRV || t == rrtype::TXT; }
bool IsAddressType(uint16_t t) { return t == rrtype::A || t == rrtype::AAAA; }

// Names are not compared here; callers have already matched them.
bool HasSameData(const std::vector<Record>& ours, const Record& r) {
  const std::string data = UncompressedData(r);
  return std::any_of(ours.begin(), ours.end(), [&](const Record& o) {
    return o.type == r.type && PlainClass(o) == PlainClass(r) && UncompressedData(o) == data;
  });
}

// Keeps the part of a name that can go into a label of at most 63 bytes
// with room for a suffix, cut at a character boundary.
std::string Shorten(std::string_view base, size_t room) {
  if (base.size() <= room) return std::string(base);
  // The cut moves back past UTF-8 continuation bytes (10xxxxxx). For example, room 4 on "café"
  // lands on the second byte of "é", so the result is "caf".
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return std::string(base.substr(0, cut));
}

// "base<open>N<close>" with N >= 2 reads as (base, N); anything else as (whole, 1).
std::pair<std::string_view, unsigned> SplitCounter(std::string_view name, std::string_view open,
                                                   std::string_view close) {
  // Host names pass an empty close, which every name ends with.
  if (!name.ends_with(close)) return {name, 1};
  std::string_view rest = name.substr(0, name.size() - close.size());
  size_t digits = 0;
  // At most nine digits are taken, so the value fits in an unsigned. A longer run leaves a digit
  // before them, so the open check below fails.
  while (digits < rest.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(rest[rest.size() - 1 - digits]))) {
    ++digits;
  }
  // A leading zero, as in "(02)", means no counter.
  if (digits == 0 || rest[rest.size() - digits] == '0') return {name, 1};
  std::string_view head = rest.substr(0, rest.size() - digits);
  // Something must precede open: " (3)" alone is taken whole.
  if (!head.ends_with(open) || head.size() == open.size()) return {name, 1};
  unsigned n = 0;
  std::from_chars(rest.data() + rest.size() - digits, rest.data() + rest.size(), n);
  // Counters 0 and 1 stay part of the name: "Printer (1)" later becomes "Printer (1) (2)".
  if (n < 2) return {name, 1};
  // "Printer (3)" gives ("Printer", 3).
  return {head.substr(0, head.size() - open.size()), n};
}

// The SRV and TXT records of one instance name, as a probe claims them.
std::vector<Record> InstanceRecordsOf(const Advertisement& ad, const ToldService& s) {
  std::vector<Record> out;
  for (auto& r : InstanceRecords(ad)) {
    // The name match here is exact, not case-insensitive.
    if (r.name == s.fullName) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

ProbeSchedule::Step ProbeSchedule::Next(SteadyTime now) {
  // Until next_, the caller is told to wait.
  if (now < next_) return {Action::Wait, next_};
  // First kProbeCount probes spaced kProbeInterval apart, then kAnnouncementCount announcements
  // spaced kAnnouncementInterval apart.
  if (probes_ < kProbeCount) {
    ++probes_;
    next_ = now + kProbeInterval;
    return {Action::Probe, now};
  }
  if (announcements_ < kAnnouncementCount) {
    ++announcements_;
    next_ = now + kAnnouncementInterval;
    return {Action::Announce, now};
  }
  // Done is returned once; later calls see now < max and return Wait until max.
  next_ = SteadyTime::max();
  return {Action::Done, next_};
}

void ProbeSchedule::Conflict(SteadyTime now) {
  // Conflict times older than kConflictWindow are dropped. Reaching kConflictBurst within the
  // window delays the restart by kConflictPause; otherwise it restarts at once.
  conflicts_.push_back(now);
  while (!conflicts_.empty() && conflicts_.front() + kConflictWindow <= now) conflicts_.pop_front();
  Restart(conflicts_.size() >= kConflictBurst ? now + kConflictPause : now);
}

// A lost tie-break restarts after kTieBreakDelay and does not count toward the conflict burst.
void ProbeSchedule::LostTieBreak(SteadyTime now) { Restart(now + kTieBreakDelay); }

void ProbeSchedule::Restart(SteadyTime at) {
  // Both counters are reset, so the full probe sequence runs again.
  probes_ = 0;
  announcements_ = 0;
  next_ = at;
}

// Every address is included, loopback and link-local too, for IsOwn.
OwnAddresses AllAddresses(const std::vector<NetInterface>& interfaces) {
  OwnAddresses out;
  for (const auto& i : interfaces) {
    for (const auto& a : i.ipv4) out.emplace_back(a);
    for (const auto& a : i.ipv6) out.emplace_back(a);
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths; bytes outside A to Z are compared exactly.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Conflicts FindConflicts(const Advertisement& ad, const Message& response, const OwnAddresses& own) {
  Conflicts found;
  // Queries never cause conflicts.
  if (!response.header.response) return found;
  const auto services = ad.services();
  const auto hostRecords = HostRecords(ad);
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& r : *section) {
      // Goodbye records (TTL 0) and classes other than IN are ignored.
      if (r.ttl == 0 || PlainClass(r) != kClassIN) continue;
      if (IsInstanceType(r.type)) {
        // Each instance name is compared with its own records only: the TXT of one type is no answer for another.
        for (const auto& s : services) {
          // A record under our instance name conflicts when its data matches none of that name's
          // records, such as a TXT with different text.
          if (SameName(r.name, s.fullName) && !HasSameData(InstanceRecordsOf(ad, s), r)) found.instance = true;
        }
      } else if (IsAddressType(r.type) && SameName(r.name, ad.hostName)) {
        // An address record for our host conflicts only when it is neither one of our addresses
        // nor equal to one of our host records.
        if (!IsOwn(r, own) && !HasSameData(hostRecords, r)) found.host = true;
      }
    }
  }
  return found;
}

TieBreak CompareRecordSets(std::vector<Record> ours, std::vector<Record> theirs) {
  using Key = std::tuple<uint16_t, uint16_t, std::string>;
  auto keys = [](const std::vector<Record>& set) {
    std::vector<Key> out;
    for (const auto& r : set) out.emplace_back(PlainClass(r), r.type, UncompressedData(r));
    std::sort(out.begin(), out.end());  // std::string compares its bytes as unsigned char
    return out;
  };
  auto a = keys(ours), b = keys(theirs);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? TieBreak::WeWin : TieBreak::WeLose;
  }
  if (a.size() == b.size()) return TieBreak::Same;
  return a.size() > b.size() ? TieBreak::WeWin : TieBreak::WeLose;
}

ProbeVerdict JudgeProbe(const Advertisement& ad, const Message& probe, const OwnAddresses& own) {
  ProbeVerdict v;
  std::vector<Record> theirHost;
  for (const auto& r : probe.authorities) {
    // Address records carrying our own addresses are left out, so our own looped-back probe is no
    // rival.
    if (IsAddressType(r.type) && SameName(r.name, ad.hostName) && !IsOwn(r, own)) theirHost.push_back(r);
  }
  // Every instance name is a claim of its own; losing any of them loses the shared instance label.
  for (const auto& s : ad.services()) {
    std::vector<Record> theirs;
    for (const auto& r : probe.authorities) {
      if (IsInstanceType(r.type) && SameName(r.name, s.fullName)) theirs.push_back(r);
    }
    // Names their probe does not mention are not contested.
    if (theirs.empty()) continue;
    TieBreak t = CompareRecordSets(InstanceRecordsOf(ad, s), theirs);
    // A loss always overrides; a win replaces only Same, so it never undoes an earlier loss.
    if (t == TieBreak::WeLose || (t == TieBreak::WeWin && v.instance == TieBreak::Same)) v.instance = t;
  }
  // The host name is compared only when their probe claims it.
  if (!theirHost.empty()) v.host = CompareRecordSets(HostRecords(ad), theirHost);
  return v;
}

std::string NextInstanceName(std::string_view instance) {
  auto [base, n] = SplitCounter(instance, " (", ")");
  // "Printer" becomes "Printer (2)", and "Printer (2)" becomes "Printer (3)".
  std::string suffix = " (" + std::to_string(n + 1) + ")";
  // The base is shortened so that base plus suffix fits in one label.
  return Shorten(base, kMaxLabelLength - suffix.size()) + suffix;
}

std::string NextHostName(std::string_view hostName) {
  constexpr std::string_view kLocal = ".local.";
  std::string_view label = hostName;
  // ".local." is stripped so the suffix lands before it: "host.local." becomes "host-2.local.". A
  // name without it gets ".local." appended.
  if (label.ends_with(kLocal)) label.remove_suffix(kLocal.size());
  // With an empty close, the counter is the trailing digits after "-"; "web-01" has a leading zero
  // and becomes "web-01-2".
  auto [base, n] = SplitCounter(label, "-", "");
  std::string suffix = "-" + std::to_string(n + 1);
  return Shorten(base, kMaxLabelLength - suffix.size()) + suffix + std::string(kLocal);
}

}  // namespace pelmor::mdns
