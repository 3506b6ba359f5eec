#pragma once
// Claiming the names this server advertises (RFC 6762 sections 8 and 9): the
// probe-and-announce schedule, which received records contradict ours, who
// wins when two hosts probe for one name at once, and the name to try after
// a conflict. Nothing here reads a clock or a socket: the caller passes the
// time, so every decision can be tried on made-up timelines.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "mdns/advertisement.h"
#include "mdns/dns_message.h"

namespace pelmor::mdns {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kProbeInterval{250};
inline constexpr int kProbeCount = 3;
inline constexpr int kAnnouncementCount = 2;
inline constexpr std::chrono::milliseconds kAnnouncementInterval{1000};
inline constexpr std::chrono::milliseconds kTieBreakDelay{1000};
// After 15 conflicts within 10 seconds, probes start at most every 5 seconds.
inline constexpr int kConflictBurst = 15;
inline constexpr std::chrono::seconds kConflictWindow{10};
inline constexpr std::chrono::seconds kConflictPause{5};

// When to probe and when to announce.
class ProbeSchedule {
 public:
  enum class Action { Wait, Probe, Announce, Done };
  struct Step {
    Action action;
    SteadyTime at;  // Wait: when to ask again
  };

  // The first probe goes out initialDelay after start (a random 0-250 ms
  // spreads hosts that start together).
  ProbeSchedule(SteadyTime start, std::chrono::milliseconds initialDelay) : next_(start + initialDelay) {}

  // What to do now; a Probe or Announce step counts as done once returned.
  Step Next(SteadyTime now);
  // A name was replaced after a conflict: probing starts again at once.
  void Conflict(SteadyTime now);
  // Another host's simultaneous probe won: probe again one second later.
  void LostTieBreak(SteadyTime now);

  // Probing is over: the names are ours and may be answered for.
  bool Claimed() const { return probes_ == kProbeCount && announcements_ > 0; }
  bool Probing() const { return !Claimed(); }

 private:
  void Restart(SteadyTime at);

  SteadyTime next_;
  int probes_ = 0;
  int announcements_ = 0;
  std::deque<SteadyTime> conflicts_;
};

// Every address of this machine, on any interface: address records that
// carry one of them come from a responder on this machine.
using OwnAddresses = std::vector<boost::asio::ip::address>;
OwnAddresses AllAddresses(const std::vector<NetInterface>& interfaces);

struct Conflicts {
  bool instance = false;  // SRV or TXT of the instance name
  bool host = false;      // A or AAAA of the host name
  bool any() const { return instance || host; }
};

// The unique records of a received response that contradict ours: same name
// (ASCII case ignored), type and class, other data. Identical records are no
// conflict (several responders may publish them), nor are goodbyes, nor
// address records that carry one of this machine's addresses (another
// responder on this machine, such as a system daemon, owns the same host
// name with the same addresses). Anything but a response finds none.
Conflicts FindConflicts(const Advertisement& ad, const Message& response, const OwnAddresses& own);

enum class TieBreak { Same, WeWin, WeLose };

// RFC 6762 section 8.2: both sets sorted by class (cache-flush bit aside),
// type and uncompressed data, compared record by record; the first
// difference decides, and a longer set beats its own prefix.
TieBreak CompareRecordSets(std::vector<Record> ours, std::vector<Record> theirs);

struct ProbeVerdict {
  TieBreak instance = TieBreak::Same;
  TieBreak host = TieBreak::Same;
  bool lost() const { return instance == TieBreak::WeLose || host == TieBreak::WeLose; }
  bool differs() const { return instance != TieBreak::Same || host != TieBreak::Same; }
};

// Another host's probe for our names, judged by its authority records
// against ours (ad's addresses are those of the interface it arrived on).
// Our own probe, looped back, is Same; so are address records carrying this
// machine's addresses.
ProbeVerdict JudgeProbe(const Advertisement& ad, const Message& probe, const OwnAddresses& own);

// "studio-8080" -> "studio-8080 (2)" -> "studio-8080 (3)", kept within one label.
std::string NextInstanceName(std::string_view instance);
// "studio.local." -> "studio-2.local." -> "studio-3.local.".
std::string NextHostName(std::string_view hostName);

// DNS names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);

}  // namespace pelmor::mdns
