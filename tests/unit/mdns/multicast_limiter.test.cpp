// The one-second rule for multicast answers, per record and interface, on a
// made-up clock: what goes out, what is held back and when it follows.

#include <gtest/gtest.h>

#include "mdns/multicast_limiter.h"

namespace pelmor::mdns {
namespace {

using std::chrono::milliseconds;

const SteadyTime t0{};
SteadyTime At(int ms) { return t0 + milliseconds(ms); }

Record Ptr(const char* instance) {
  return Record::Ptr("_pelmor._tcp.local.", kClassIN, 3200, std::string(instance) + "._pelmor._tcp.local.");
}
Record Srv() { return Record::Srv("a._pelmor._tcp.local.", kClassIN, 3200, 8080, "studio.local."); }

Message Answer(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

TEST(MulticastLimiter, OneRecordOnceASecondPerInterface) {
  MulticastLimiter l;
  EXPECT_TRUE(l.Admit(Answer({Ptr("a")}), 2, At(0)));
  EXPECT_FALSE(l.Admit(Answer({Ptr("a")}), 2, At(1)));       // the same answer a millisecond later
  EXPECT_FALSE(l.Admit(Answer({Ptr("a")}), 2, At(999)));
  EXPECT_TRUE(l.Admit(Answer({Ptr("a")}), 3, At(1)));        // another interface
  EXPECT_TRUE(l.Admit(Answer({Ptr("b")}), 2, At(1)));        // another record
  // The TTL and the cache-flush bit do not make another record; the case of the name neither.
  Record other = Ptr("a");
  other.ttl = 10;
  other.rclass |= kClassTopBit;
  other.name = "_PELMOR._tcp.local.";
  EXPECT_FALSE(l.Admit(Answer({other}), 2, At(2)));

  // A mixed message goes out with what is allowed, additional records kept.
  auto m = l.Admit(Answer({Ptr("a"), Srv()}, {Ptr("b")}), 2, At(10));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answers, std::vector<Record>{Srv()});
  EXPECT_EQ(m->additionals, std::vector<Record>{Ptr("b")});
}

TEST(MulticastLimiter, HeldBackAnswersFollowOnceWhenTheirSecondHasPassed) {
  MulticastLimiter l;
  ASSERT_TRUE(l.Admit(Answer({Ptr("a")}, {Srv()}), 2, At(0)));
  EXPECT_FALSE(l.NextDue());
  EXPECT_FALSE(l.Admit(Answer({Ptr("a")}, {Srv()}), 2, At(300)));
  EXPECT_FALSE(l.Admit(Answer({Ptr("a")}, {Srv()}), 2, At(600)));  // already waiting: not twice
  ASSERT_TRUE(l.NextDue());
  EXPECT_EQ(*l.NextDue(), At(1000));
  EXPECT_TRUE(l.TakeDue(At(999)).empty());

  auto due = l.TakeDue(At(1000));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].interfaceIndex, 2u);
  EXPECT_EQ(due[0].message, Answer({Ptr("a")}, {Srv()}));
  EXPECT_FALSE(l.NextDue());
  // What TakeDue handed out counts as sent.
  EXPECT_FALSE(l.Admit(Answer({Ptr("a")}), 2, At(1500)));
  EXPECT_EQ(*l.NextDue(), At(2000));
}

TEST(MulticastLimiter, AnnouncementsCountAndHeldAnswersSentMeanwhileAreDropped) {
  MulticastLimiter l;
  l.Note(Answer({Ptr("a"), Srv()}), 2, At(0));
  EXPECT_FALSE(l.Admit(Answer({Srv()}), 2, At(500)));
  // An announcement goes out before the held answer is due.
  l.Note(Answer({Srv()}), 2, At(800));
  EXPECT_TRUE(l.TakeDue(At(1000)).empty());
  EXPECT_FALSE(l.Admit(Answer({Srv()}), 2, At(1700)));
}

TEST(MulticastLimiter, ProbeDefenceMayRepeatAfterAQuarterSecond) {
  MulticastLimiter l;
  ASSERT_TRUE(l.Admit(Answer({Srv()}), 2, At(0), kDefenceGap));
  EXPECT_FALSE(l.Admit(Answer({Srv()}), 2, At(249), kDefenceGap));
  EXPECT_TRUE(l.Admit(Answer({Srv()}), 2, At(250), kDefenceGap));
  // An ordinary answer still keeps its second from the defence.
  EXPECT_FALSE(l.Admit(Answer({Srv()}), 2, At(900)));
}

TEST(MulticastLimiter, AQuerySeenTwiceOnOneInterfaceWithinASecondIsAnsweredOnce) {
  MulticastLimiter l;
  const std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1}, other = {0, 0, 0, 0, 0, 2};
  EXPECT_FALSE(l.RepeatedQuery(q, 2, At(0)));
  EXPECT_TRUE(l.RepeatedQuery(q, 2, At(3)));  // the copy over the other address family
  EXPECT_FALSE(l.RepeatedQuery(q, 3, At(3)));
  EXPECT_FALSE(l.RepeatedQuery(other, 2, At(3)));
  EXPECT_FALSE(l.RepeatedQuery(q, 2, At(1000)));
}

}  // namespace
}  // namespace pelmor::mdns
