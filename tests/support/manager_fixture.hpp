/*
 * Gives each test a fresh vedad_manager in a temporary directory, with its clock read from the
 * atomic `now` and its file syncs counted in `syncs`, and wraps execute_request in helpers that
 * build a request, send it and check the reply's header fields.
 */
#pragma once
// A stream manager with its companions disabled, in a temporary working directory, with an
// injected clock and a counted device sync, driven only through `execute_request`.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "stream/manager.hpp"
#include "support/test_support.hpp"

namespace durid::test {

class manager_fixture : public ::testing::Test {
protected:
  temp_dir dir;
  // Read by the injected clock; a test changes it to make time pass for the manager.
  std::atomic<double> now{1000.0};
  // Counts each call the manager makes to its file sync.
  std::atomic<int> syncs{0};
  std::unique_ptr<vedad_manager> mgr;

  manager_settings settings() {
    manager_settings s;
    s.work_dir = dir.path();
    s.status_bar_factory = status_bar_factory::disabled();
    s.monitor_factory = monitor_factory::disabled();
    s.control_input_factory = control_input_factory::disabled();
    s.clock = [this] { return now.load(); };
    s.file_sync = [this](int) { ++syncs; };
    return s;
  }
  void make(manager_settings s) { mgr = std::make_unique<vedad_manager>(std::move(s)); }
  void make() { make(settings()); }
  void TearDown() override {
    if (mgr) mgr->shutdown();
  }

  // Returns the manager's raw reply bytes: write and close expect an empty reply, open and read at
  // least a header.
  bytes req(const bytes& request) { return mgr->execute_request(request); }
  // The stream id of the OPEN response, 0 when refused.
  std::uint32_t open(const std::string& name, std::uint32_t mode = STREAM_MODE_WRITE) {
    const auto r = req(make_open_request(mode, name));
    EXPECT_EQ(r.size(), HEADER_SIZE);
    EXPECT_EQ(load_u32(r.data()), CMD_OPEN);
    // The OPEN reply echoes the requested mode in its third word.
    EXPECT_EQ(load_u32(r.data() + 8), mode);
    return load_u32(r.data() + 4);
  }
  void write(std::uint32_t sid, const bytes& data) { EXPECT_TRUE(req(make_write_request(sid, data)).empty()); }
  void close(std::uint32_t sid) { EXPECT_TRUE(req(make_close_request(sid)).empty()); }

  struct read_reply {
    std::uint32_t sid;
    bool end;
    bytes data;
  };
  read_reply read(std::uint32_t sid, std::uint32_t size) {
    const auto r = req(make_read_request(sid, size));
    EXPECT_GE(r.size(), HEADER_SIZE);
    const auto h = message_header::parse(r);
    EXPECT_EQ(h.cmd, CMD_READ);
    EXPECT_EQ(h.length, r.size() - HEADER_SIZE);
    // The reply's second word is the stream id, and a third word of 1 marks the end of the stream;
    // the payload follows the header.
    return {h.word1, h.word2 == 1, bytes(r.begin() + HEADER_SIZE, r.end())};
  }
  std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
};

} // namespace durid::test
