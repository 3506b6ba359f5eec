/*
 * Enforces per-record multicast pacing. lastSent_ maps each record on each interface to its last
 * multicast time. pending_ holds answers asked for too soon, and seen_ remembers hashes of recent
 * queries. Admit splits an outgoing message into what may go now and what is held. NextDue tells
 * the caller when to call TakeDue, which releases held answers but drops those that went out
 * meanwhile. Note records messages that were sent without Admit. All four share lastSent_, and
 * every call prunes or refreshes it with the caller's now.
 */
#include "mdns/multicast_limiter.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

#include "mdns/dns_writer.h"

namespace pelmor::mdns {

// Key fields are interface, type, class with its top bit cleared, byte-wise lowercased name and
// uncompressed data. So the same record with the cache-flush bit set, or with the name in another
// case, maps to the same key.
std::string MulticastLimiter::Key(const Record& r, unsigned interfaceIndex) {
  std::string key = std::to_string(interfaceIndex) + "/" + std::to_string(r.type) + "/" +
                    std::to_string(r.rclass & ~kClassTopBit) + "/";
  for (char c : r.name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + "/" + UncompressedData(r);
}

std::optional<Message> MulticastLimiter::Admit(const Message& m, unsigned interfaceIndex, SteadyTime now,
                                               std::chrono::milliseconds gap) {
  // Entries older than any gap no longer hold anything back.
  std::erase_if(lastSent_, [&](const auto& e) { return e.second + kMulticastGap <= now; });
  // The copy keeps m's header, questions, authorities and additionals; only the answers are
  // refilled.
  Message out = m;
  out.answers.clear();
  std::vector<Record> held;
  SteadyTime due = now;
  for (const auto& r : m.answers) {
    std::string key = Key(r, interfaceIndex);
    auto it = lastSent_.find(key);
    // With the default gap, a record sent at 0 s and asked for again at 0.6 s is held; with
    // kDefenceGap it goes out.
    if (it == lastSent_.end() || it->second + gap <= now) {
      out.answers.push_back(r);
      lastSent_[key] = now;
      continue;
    }
    // A record already waiting in pending_ for this interface is dropped here rather than held
    // twice. This is a linear scan that rebuilds each pending record's key.
    bool pending = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.interfaceIndex == interfaceIndex &&
             std::any_of(p.message.answers.begin(), p.message.answers.end(),
                         [&](const Record& q) { return Key(q, interfaceIndex) == key; });
    });
    if (pending) continue;
    held.push_back(r);
    // due is the latest time among the held answers, so a single later message carries them all.
    // For example, answers last sent at 0.2 s and 0.7 s, held at 0.9 s, are due at 1.7 s.
    due = std::max(due, it->second + gap);
  }
  if (!held.empty()) {
    Message later = m;
    later.answers = std::move(held);
    pending_.push_back(Pending{interfaceIndex, due, std::move(later)});
  }
  // The result is empty when every answer was held or dropped, even if some of them were queued.
  if (out.answers.empty()) return std::nullopt;
  return out;
}

void MulticastLimiter::Note(const Message& m, unsigned interfaceIndex, SteadyTime now) {
  for (const auto& r : m.answers) lastSent_[Key(r, interfaceIndex)] = now;
}

std::vector<MulticastLimiter::Due> MulticastLimiter::TakeDue(SteadyTime now) {
  std::vector<Due> out;
  std::vector<Pending> ready;
  // Ready entries are moved out inside the predicate, which then removes them from pending_.
  std::erase_if(pending_, [&](Pending& p) {
    if (p.due > now) return false;
    ready.push_back(std::move(p));
    return true;
  });
  for (auto& p : ready) {
    Message m = std::move(p.message);
    std::erase_if(m.answers, [&](const Record& r) {
      auto it = lastSent_.find(Key(r, p.interfaceIndex));
      // An answer is dropped if it was sent after the point one second before its due time. With
      // due 1.7 s, a send at 1.2 s drops it, while the original send at 0.7 s does not.
      return it != lastSent_.end() && it->second > p.due - kMulticastGap;
    });
    if (m.answers.empty()) continue;
    // Released answers count as sent now, so later Admit calls hold them for a further gap.
    Note(m, p.interfaceIndex, now);
    out.push_back(Due{p.interfaceIndex, std::move(m)});
  }
  return out;
}

std::optional<SteadyTime> MulticastLimiter::NextDue() const {
  std::optional<SteadyTime> next;
  for (const auto& p : pending_) {
    // The earliest due time among pending entries, or nothing when pending_ is empty.
    if (!next || p.due < *next) next = p.due;
  }
  return next;
}

bool MulticastLimiter::RepeatedQuery(std::span<const uint8_t> query, unsigned interfaceIndex, SteadyTime now) {
  constexpr size_t kMaxSeen = 256;
  // Entries older than one second are removed, so the repeat window is one second from the first
  // sighting.
  std::erase_if(seen_, [&](const SeenQuery& q) { return q.at + kMulticastGap <= now; });
  // Equal hashes are taken as the same query without comparing the bytes.
  const size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(query.data()), query.size()));
  for (const auto& q : seen_) {
    if (q.interfaceIndex == interfaceIndex && q.hash == hash) return true;
  }
  // At 256 entries the oldest is evicted, so a burst of more distinct queries can make a real
  // repeat look new.
  if (seen_.size() >= kMaxSeen) seen_.erase(seen_.begin());
  // Only the first sighting is recorded; repeats do not refresh its time.
  seen_.push_back(SeenQuery{interfaceIndex, now, hash});
  return false;
}

}  // namespace pelmor::mdns
