// Nothing lost, nothing torn: a target records over eight streams through the real program and
// drops its connection at random points, sometimes in the middle of a request. After each drop
// every stream's file holds exactly the whole records sent before it, in order, byte-exact.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <random>
#include <regex>

#include <fmt/format.h>

#include "sim/target_client.hpp"
#include "stream/record_file.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;
using durid::sim::make_sim_record;
using durid::sim::target_client;

namespace {

// Sanitizer builds run the same test on a tenth of the records.
#ifdef DURID_SANITIZED
constexpr std::size_t TOTAL_RECORDS = 100'000;
#else
constexpr std::size_t TOTAL_RECORDS = 1'000'000;
#endif
constexpr int STREAMS = 8;

} // namespace

TEST(Loss, DisconnectsAtRandomPointsLoseNoAcceptedRecord) {
  temp_dir dir;
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
  const auto port = listening_port(p);
  ASSERT_NE(port, 0);

  std::mt19937 rng(20261215); // fixed: a failure can be replayed
  std::size_t sent_total = 0;
  int round = 0;
  while (sent_total < TOTAL_RECORDS) {
    SCOPED_TRACE(fmt::format("round {}", round));
    target_client c(link_stream::connect("127.0.0.1", port));
    std::uint32_t sids[STREAMS];
    bytes sent[STREAMS];
    for (int s = 0; s < STREAMS; ++s) {
      sids[s] = c.open(fmt::format("S{}-{}", s, round), STREAM_MODE_WRITE);
      ASSERT_NE(sids[s], 0u);
    }
    // A burst of a random length, records of random sizes over random streams.
    const std::size_t burst = std::min<std::size_t>(TOTAL_RECORDS - sent_total, 20'000 + rng() % 100'000);
    bytes batch;
    for (std::size_t i = 0; i < burst; ++i) {
      const int s = static_cast<int>(rng() % STREAMS);
      const auto record = make_sim_record(3, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(i), 1 + rng() % 200);
      sent[s].insert(sent[s].end(), record.begin(), record.end());
      const auto request = make_write_request(sids[s], record);
      batch.insert(batch.end(), request.begin(), request.end());
      if (batch.size() > 256 * 1024) {
        c.send_raw(batch);
        batch.clear();
      }
    }
    c.send_raw(batch);
    sent_total += burst;
    // How the connection ends. With an orderly end (the target's side shut, the rest of what the
    // program sends read to its end) every whole record sent must be in the files; after a reset
    // only what the program had confirmed (a PING answered) can be asked for, since bytes still in
    // flight die with the connection.
    const auto ending = rng() % 4;
    std::size_t confirmed[STREAMS];
    for (int s = 0; s < STREAMS; ++s) confirmed[s] = sent[s].size();
    switch (ending) {
    case 0: { // in the middle of a WRITE's payload
      const auto torn = make_write_request(sids[0], make_sim_record(3, 0, 999, 100));
      c.send_raw(byte_view(torn).first(HEADER_SIZE + 50));
      break;
    }
    case 1: { // inside a header
      const auto torn = make_write_request(sids[1], make_sim_record(3, 1, 999, 100));
      c.send_raw(byte_view(torn).first(7));
      break;
    }
    case 2: // between requests, after a CLOSE of one stream
      c.close(sids[2]);
      break;
    default: { // a reset, after a confirmed point and some more records
      EXPECT_EQ(c.ping(1), 1u);
      for (std::uint32_t i = 0; i < 1000; ++i) {
        const int s = static_cast<int>(rng() % STREAMS);
        const auto record = make_sim_record(3, static_cast<std::uint32_t>(s), 100000 + i, 1 + rng() % 200);
        sent[s].insert(sent[s].end(), record.begin(), record.end());
        c.write(sids[s], record);
      }
      // ... and a WRITE cut in its payload, then the reset.
      const auto torn = make_write_request(sids[3], make_sim_record(3, 3, 999, 100));
      c.send_raw(byte_view(torn).first(HEADER_SIZE + 20));
      const linger hard{1, 0};
      ::setsockopt(c.stream().fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    }
    if (ending != 3) {
      c.stream().shutdown_send();
      while (c.next_message()) {
      }
    }
    c.stream() = link_stream(); // disconnect
    // The streams close with the connection; each notice comes once its file is complete.
    for (int s = 0; s < STREAMS; ++s) ASSERT_TRUE(p.wait_for_output(fmt::format("Closed:   S{}-{} (", s, round)));
    for (int s = 0; s < STREAMS; ++s) {
      SCOPED_TRACE(fmt::format("stream {}, ending {}", s, ending));
      // The file's label is the run's, which goes on counting across connections.
      std::smatch file;
      const std::string text = p.output();
      ASSERT_TRUE(std::regex_search(text, file, std::regex(fmt::format(R"(Record:   S{}-{} \(([^)]+)\))", s, round))));
      const auto stored = read_file(dir.path() / file[1].str());
      if (ending != 3) {
        ASSERT_EQ(stored.size(), sent[s].size());
        ASSERT_TRUE(stored == sent[s]);
      } else {
        ASSERT_GE(stored.size(), confirmed[s]);
        ASSERT_LE(stored.size(), sent[s].size());
        ASSERT_TRUE(std::equal(stored.begin(), stored.end(), sent[s].begin())) << "a prefix of what was sent";
        // Whole records only: walk the record headers to the end.
        std::size_t at = 0;
        while (at + RECORD_HEADER_SIZE <= stored.size()) at += RECORD_HEADER_SIZE + parse_record_header(byte_view(stored).subspan(at)).size;
        ASSERT_EQ(at, stored.size()) << "no partial record";
      }
    }
    ++round;
  }
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}
