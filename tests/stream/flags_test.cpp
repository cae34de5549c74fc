#include <gtest/gtest.h>

#include <functional>

#include "stream/flags.hpp"

using namespace durid;

TEST(qorFlags, ApplyAndConsumeRules) {
  struct step {
    const char* what;
    std::function<void(qorFlags&)> act;
    std::uint32_t set, clear; // what the next FLAGS message carries
  };
  const std::vector<step> cases = {
      {"nothing pending", [](qorFlags&) {}, QOR_FLAG_MASK_ALIVE, 0},
      {"set and clear in one call cancel", [](qorFlags& f) { f.apply(1, 0); f.apply(1, 1); }, QOR_FLAG_MASK_ALIVE, 0},
      {"latest request wins: clear after set", [](qorFlags& f) { f.apply(1, 0); f.apply(0, 1); }, QOR_FLAG_MASK_ALIVE, 1},
      {"latest request wins: set after clear", [](qorFlags& f) { f.apply(0, 2); f.apply(2, 0); }, QOR_FLAG_MASK_ALIVE | 2, 0},
      {"distinct bits accumulate", [](qorFlags& f) { f.apply(QOR_FLAG_MASK_RESET, 0); f.apply(0x80, 0x40); },
       QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_RESET | 0x80, 0x40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorFlags f;
    c.act(f);
    EXPECT_EQ(f.consume_set(), c.set);
    EXPECT_EQ(f.consume_clear(), c.clear);
    // Consumed: the next message carries only the alive bit.
    EXPECT_EQ(f.consume_set(), QOR_FLAG_MASK_ALIVE);
    EXPECT_EQ(f.consume_clear(), 0u);
  }
}

TEST(qorFlags, PlaybackModeFollowsLastEventOutsideAutoPlayback) {
  qorFlags f;
  EXPECT_FALSE(f.playback_mode());
  f.apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  EXPECT_TRUE(f.playback_mode()); // at once, before anything is sent
  f.update_from_target(0);
  EXPECT_FALSE(f.playback_mode());
  f.update_from_target(QOR_FLAG_MASK_PLAYBACK_MODE);
  EXPECT_TRUE(f.playback_mode());
  EXPECT_EQ(f.target_flags(), QOR_FLAG_MASK_PLAYBACK_MODE);
  f.apply(QOR_FLAG_MASK_PLAYBACK_MODE, QOR_FLAG_MASK_PLAYBACK_MODE); // clear comes last
  EXPECT_FALSE(f.playback_mode());
  f.apply(0, QOR_FLAG_MASK_PLAYBACK_MODE);
  f.update_from_target(QOR_FLAG_MASK_PLAYBACK_MODE);
  EXPECT_TRUE(f.playback_mode());
  EXPECT_EQ(f.consume_set(), QOR_FLAG_MASK_ALIVE);
  EXPECT_EQ(f.consume_clear(), QOR_FLAG_MASK_PLAYBACK_MODE); // sending the clear turns it off
  EXPECT_FALSE(f.playback_mode());
}

TEST(qorFlags, AutoPlaybackStaysInPlaybackMode) {
  qorFlags f(true);
  EXPECT_TRUE(f.auto_playback());
  f.apply(0, QOR_FLAG_MASK_PLAYBACK_MODE);
  EXPECT_TRUE(f.playback_mode());
  f.update_from_target(0);
  EXPECT_TRUE(f.playback_mode());
  // The initial start is still pending, minus the cleared bit; the clear still reaches the target.
  EXPECT_EQ(f.consume_set(), QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_START);
  EXPECT_EQ(f.consume_clear(), QOR_FLAG_MASK_PLAYBACK_MODE);
  EXPECT_TRUE(f.playback_mode());
}

TEST(qorFlags, AutoPlaybackStateMachine) {
  enum op { start, terminate, report_run, report_idle };
  struct row {
    op what;
    bool result;    // for the two requests
    std::uint32_t set; // set mask of a FLAGS message taken right after (0: take none)
  };
  // From construction: start pending, set = start | playback.
  const std::vector<row> rows = {
      {terminate, false, 0},  // start pending
      {start, false, 0},      // already pending
      {report_idle, true, 0}, // target has not run yet: still pending
      {terminate, false, QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE},
      {report_run, true, 0},  // idle now, but the target runs
      {start, false, 0},
      {terminate, false, 0},
      {report_idle, true, 0},
      {start, true, QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE},
      {report_run, true, 0},
      {report_idle, true, 0},
      {terminate, true, QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_CI_TERMINATE},
      {terminate, false, 0},  // terminated for good
      {start, false, 0},
  };
  qorFlags f(true);
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(i++);
    switch (r.what) {
    case start: EXPECT_EQ(f.request_auto_playback_start(), r.result); break;
    case terminate: EXPECT_EQ(f.request_auto_playback_terminate(), r.result); break;
    case report_run: f.update_from_target(QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE); break;
    case report_idle: f.update_from_target(QOR_FLAG_MASK_PLAYBACK_MODE); break;
    }
    if (r.set != 0) {
      EXPECT_EQ(f.consume_set(), r.set);
      EXPECT_EQ(f.consume_clear(), 0u);
    }
  }
}

TEST(qorFlags, RequestsRefusedOutsideAutoPlayback) {
  qorFlags f;
  EXPECT_FALSE(f.request_auto_playback_start());
  EXPECT_FALSE(f.request_auto_playback_terminate());
  EXPECT_EQ(f.consume_set(), QOR_FLAG_MASK_ALIVE);
}
