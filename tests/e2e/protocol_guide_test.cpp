// The protocol guide's hex examples, sent to the real program: every answer the guide shows must
// be the one the program gives, so the guide cannot drift from the program.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "sim/target_client.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

namespace {

struct example {
  std::string kind;    // request, response, host, file
  std::string session; // record, playback
  std::string tag;     // host: first-flags or shutdown; file: its name
  bytes data;
  int line = 0;
};

std::vector<example> examples_in(const fs::path& guide) {
  std::ifstream in(guide);
  std::vector<example> out;
  std::string line;
  int number = 0;
  example* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (!open && line.rfind("```hex ", 0) == 0) {
      std::istringstream words(line.substr(3));
      example e;
      std::string hex;
      words >> hex >> e.kind >> e.session >> e.tag;
      e.line = number;
      out.push_back(e);
      open = &out.back();
    } else if (open && line.rfind("```", 0) == 0) {
      open = nullptr;
    } else if (open) {
      std::istringstream words(line.substr(0, line.find('#')));
      for (std::string b; words >> b;) open->data.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    }
  }
  return out;
}

bytes as_bytes(const sim::server_message& m) {
  bytes b(HEADER_SIZE);
  m.header.store(b.data());
  b.insert(b.end(), m.payload.begin(), m.payload.end());
  return b;
}

std::string hex(const bytes& b) {
  std::string s;
  for (const auto c : b) s += fmt::format("{:02x} ", c);
  return s;
}

} // namespace

class ProtocolGuide : public ::testing::Test {
protected:
  temp_dir dir;
  std::vector<example> all = examples_in(fs::path(DURID_SOURCE_DIR) / "docs" / "protocol.md");

  std::vector<example> of(const std::string& session) const {
    std::vector<example> out;
    for (const auto& e : all)
      if (e.session == session) out.push_back(e);
    return out;
  }

  // Runs one session's examples against the program started with `args`, in order.
  void run_session(const std::string& session, std::vector<std::string> args) {
    const auto steps = of(session);
    ASSERT_FALSE(steps.empty()) << "no examples for " << session;
    args.insert(args.begin(), DURID_PROGRAM_PATH);
    child_process program(args, dir.path());
    const auto port = listening_port(program);
    ASSERT_NE(port, 0) << program.output();
    sim::target_client c(sim::link_stream::connect("127.0.0.1", port));
    std::vector<bytes> flags;
    // As a target on a serial line does: the first FLAGS message shows that the host is there.
    ASSERT_TRUE(c.wait_flags(30000));
    flags.push_back(as_bytes(c.flags().front()));
    // The next message other than FLAGS; the FLAGS ones are kept.
    const auto next_answer = [&]() -> std::optional<bytes> {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end) {
        if (!c.stream().readable(100)) continue;
        auto m = c.next_message();
        if (!m) return std::nullopt;
        if (m->header.cmd == CMD_FLAGS) flags.push_back(as_bytes(*m));
        else return as_bytes(*m);
      }
      return std::nullopt;
    };
    for (const auto& e : steps) {
      SCOPED_TRACE("docs/protocol.md line " + std::to_string(e.line));
      if (e.kind == "request") {
        c.send_raw(e.data);
      } else if (e.kind == "response") {
        const auto got = next_answer();
        ASSERT_TRUE(got) << "no answer";
        EXPECT_EQ(hex(*got), hex(e.data));
      }
    }
    // Nothing else was answered: the next answer is a PING's.
    c.send_raw(make_ping_request(0x5E5E));
    const auto sentinel = next_answer();
    ASSERT_TRUE(sentinel);
    EXPECT_EQ(*sentinel, make_ping_response(0x5E5E)) << "an answer the guide does not show";
    program.send_signal(SIGTERM);
    try {
      while (c.stream().readable(30000)) {
        auto m = c.next_message();
        if (!m) break;
        if (m->header.cmd == CMD_FLAGS) flags.push_back(as_bytes(*m));
      }
    } catch (const std::system_error&) {
    }
    EXPECT_EQ(program.wait(), 0) << program.output();
    ASSERT_FALSE(flags.empty());
    for (const auto& e : steps) {
      SCOPED_TRACE("docs/protocol.md line " + std::to_string(e.line));
      if (e.kind == "host" && e.tag == "first-flags") {
        EXPECT_EQ(hex(flags.front()), hex(e.data));
      } else if (e.kind == "host" && e.tag == "shutdown") {
        EXPECT_EQ(hex(flags.back()), hex(e.data));
      } else if (e.kind == "file") {
        EXPECT_EQ(hex(read_file(dir.path() / e.tag)), hex(e.data));
      }
    }
  }
};

// The recording run, then the playback run of what it recorded, as the guide tells them.
TEST_F(ProtocolGuide, ExamplesAreWhatTheProgramSays) {
  ASSERT_GE(all.size(), 20u) << "the guide's examples were not found";
  run_session("record", {"socket", "--ipaddr", "127.0.0.1", "--port", "0"});
  run_session("playback", {"socket", "--ipaddr", "127.0.0.1", "--port", "0", "--playback"});
}
