#pragma once
// The one-second rule of multicast DNS (RFC 6762 section 6): a record goes
// out by multicast on one interface at most once a second, except in the
// defence of a probe, which may repeat after 250 ms. What a query asks for
// sooner is not dropped but sent once its second has passed, so a querier
// that was not yet listening at the last answer still gets one. Time comes
// from the caller.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/name_claim.h"

namespace pelmor::mdns {

inline constexpr std::chrono::milliseconds kMulticastGap{1000};
inline constexpr std::chrono::milliseconds kDefenceGap{250};

class MulticastLimiter {
 public:
  // The part of m that may go out on the interface now: its answers that
  // were not multicast there within gap, with m's additional records; the
  // sent answers are noted. Answers held back are kept (once each) until
  // TakeDue hands them out. Nothing when no answer may go now.
  std::optional<Message> Admit(const Message& m, unsigned interfaceIndex, SteadyTime now,
                               std::chrono::milliseconds gap = kMulticastGap);
  // Notes the answers of a message sent regardless of the rule (announcements).
  void Note(const Message& m, unsigned interfaceIndex, SteadyTime now);

  struct Due {
    unsigned interfaceIndex;
    Message message;
  };
  // The held-back answers whose time has come, less those that went out
  // meanwhile; they count as sent.
  std::vector<Due> TakeDue(SteadyTime now);
  // When the next held-back answer is due.
  std::optional<SteadyTime> NextDue() const;

  // True for a query already seen on this interface within the last second:
  // dual-stack queriers send each query once per address family, and one
  // answer (which goes out on both families) serves both copies.
  bool RepeatedQuery(std::span<const uint8_t> query, unsigned interfaceIndex, SteadyTime now);

 private:
  static std::string Key(const Record& r, unsigned interfaceIndex);

  std::map<std::string, SteadyTime> lastSent_;
  struct Pending {
    unsigned interfaceIndex;
    SteadyTime due;
    Message message;
  };
  std::vector<Pending> pending_;
  struct SeenQuery {
    unsigned interfaceIndex;
    SteadyTime at;
    size_t hash;  // of the bytes: a flood of queries costs no memory to speak of
  };
  std::vector<SeenQuery> seen_;
};

}  // namespace pelmor::mdns
