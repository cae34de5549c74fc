#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "links/request_pump.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using namespace durid::test;

// Arrivals, takes and shrinks in a seeded mix, against a plain queue: no byte is lost, doubled or
// reordered through compaction, growth and the return to the usual size.
TEST(ReceiveBuffer, KeepsEveryByteInOrderThroughCompactionGrowthAndShrink) {
  std::mt19937 rng(7);
  receive_buffer rx;
  std::deque<std::uint8_t> expected;
  std::uint8_t next = 0;
  for (int round = 0; round < 4000; ++round) {
    // Now and then an outsized arrival, so the buffer grows far past its usual size.
    const std::size_t n = round % 500 == 0 ? 3 * receive_buffer::USUAL + rng() % 4096 : rng() % 3000;
    if (round % 2 == 0) {
      bytes piece(n);
      for (auto& b : piece) expected.push_back(b = next++);
      rx.append(piece);
    } else {
      // A read straight into the room the buffer offers, fewer bytes than offered.
      const auto room = rx.writable(n + 1);
      ASSERT_GE(room.size(), n + 1);
      for (std::size_t i = 0; i < n; ++i) expected.push_back(room[i] = next++);
      rx.commit(n);
    }
    const std::size_t take = std::min<std::size_t>(rx.held(), rng() % 4000);
    ASSERT_EQ(rx.held(), expected.size());
    ASSERT_TRUE(std::equal(rx.view().begin(), rx.view().begin() + static_cast<std::ptrdiff_t>(take), expected.begin()));
    rx.consume(take);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(take));
    rx.shrink_if_outsized();
    ASSERT_TRUE(std::equal(rx.view().begin(), rx.view().end(), expected.begin(), expected.end()));
  }
}

class RequestPump : public manager_fixture {
protected:
  void SetUp() override { make(); }
};

TEST_F(RequestPump, CutsRequestsAsTheyComeWholeAndSaysWhatIsStillMissing) {
  request_pump pump(*mgr);
  receive_buffer rx;
  bytes stream;
  for (std::uint32_t echo : {1u, 2u}) {
    const auto p = make_message(CMD_PING, echo, 0, bytes(5, 0xAB)); // a payload, to see its length counted
    stream.insert(stream.end(), p.begin(), p.end());
  }
  std::vector<std::uint32_t> echoes;
  for (std::size_t pos = 0; pos < stream.size(); ++pos) {
    rx.append(byte_view(stream).subspan(pos, 1));
    for (;;) {
      auto step = pump.serve_next(rx);
      if (step.what == request_pump::step::kind::need_more) {
        // Short of a header: a header; the header in: the whole request.
        EXPECT_EQ(step.need, rx.held() < HEADER_SIZE ? HEADER_SIZE : HEADER_SIZE + 5) << pos;
        break;
      }
      ASSERT_EQ(step.what, request_pump::step::kind::served);
      echoes.push_back(message_header::parse(step.response).word1);
    }
  }
  EXPECT_EQ(echoes, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(rx.held(), 0u);
}

TEST_F(RequestPump, AMismatchRunsNothingAndLeavesTheBytes) {
  request_pump pump(*mgr);
  receive_buffer rx;
  const auto bad = make_message(8, 0, 0, bytes(4, 0xEE));
  rx.append(bad);
  rx.append(make_ping_request(3));
  EXPECT_EQ(pump.serve_next(rx).what, request_pump::step::kind::mismatch);
  EXPECT_EQ(rx.held(), bad.size() + HEADER_SIZE);
}

TEST_F(RequestPump, GivesTheLoopATurnAfterBoundedWork) {
  // By count: small requests.
  request_pump pump(*mgr);
  receive_buffer rx;
  for (std::size_t i = 0; i < request_pump::FAIR_TURN_REQUESTS; ++i) {
    EXPECT_FALSE(pump.turn_due()) << i;
    rx.append(make_ping_request(static_cast<std::uint32_t>(i)));
    ASSERT_EQ(pump.serve_next(rx).what, request_pump::step::kind::served);
  }
  EXPECT_TRUE(pump.turn_due());
  EXPECT_FALSE(pump.turn_due()); // counting starts anew

  // By bytes: a few large requests; a wait for bytes counts as a turn.
  const auto big = make_message(CMD_PING, 1, 0, bytes(request_pump::FAIR_TURN_BYTES / 2, 0));
  rx.append(big);
  ASSERT_EQ(pump.serve_next(rx).what, request_pump::step::kind::served);
  pump.waited();
  rx.append(big);
  ASSERT_EQ(pump.serve_next(rx).what, request_pump::step::kind::served);
  EXPECT_FALSE(pump.turn_due());
  rx.append(big);
  ASSERT_EQ(pump.serve_next(rx).what, request_pump::step::kind::served);
  EXPECT_TRUE(pump.turn_due());
}

// Mid-batch only a writer given a worthwhile backlog is woken; before the link waits, every one.
TEST_F(RequestPump, WakesWritersWithABacklogMidBatchAndEveryWriterBeforeAWait) {
  request_pump pump(*mgr);
  receive_buffer rx;
  const auto small = open("Small"), large = open("Large");
  const auto serve_all = [&] {
    for (;;) {
      const auto step = pump.serve_next(rx);
      if (step.what == request_pump::step::kind::need_more) return;
      ASSERT_EQ(step.what, request_pump::step::kind::served);
    }
  };
  const auto few = make_record(1, 92, 1), most = make_record(2, vedad_manager::WRITER_WAKE_BACKLOG - 9, 2),
             last = make_record(3, 0, 3);
  rx.append(make_write_request(small, few));
  rx.append(make_write_request(large, most));
  serve_all();
  EXPECT_EQ(mgr->writers_owed_wake(), 2u);
  rx.append(make_write_request(large, last)); // the large stream's backlog is worth a wake now
  serve_all();
  EXPECT_EQ(mgr->writers_owed_wake(), 1u);
  pump.before_wait();
  EXPECT_EQ(mgr->writers_owed_wake(), 0u);
  close(small);
  close(large);
  EXPECT_EQ(read_file(file("Small.0.qor")), few);
  EXPECT_EQ(read_file(file("Large.0.qor")), concat({most, last}));
}
