// The real durid-ideraz binary over its default link, USB, as a child of the test under umockdev's
// preload: the test owns the fake bus and plays the DODOR-Adevar on it.

#include <gtest/gtest.h>

#include <regex>

#include <signal.h>

#include <cstdlib>

#include "links/usb/fake_usb.hpp"
#include "stream/protocol.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;

namespace {

bool is_flags(const usb_bytes& m) { return m.size() >= HEADER_SIZE && load_u32(m.data()) == CMD_FLAGS; }

usb_bytes next_response(fake_device& d) {
  for (;;) {
    auto m = d.next_out(std::chrono::seconds(30));
    if (!m) return {};
    if (!is_flags(*m)) return *m;
  }
}

} // namespace

class UsbProgram : public ::testing::Test {
protected:
  fake_usb_bus bus;
  temp_dir dir;

#ifdef __SANITIZE_THREAD__
  // The program under ThreadSanitizer runs with umockdev's preload: the reports wholly inside glib,
  // umockdev, libudev and libusb_free_transfer that the fake bus suppresses for the test process.
  void SetUp() override {
    const auto file = dir.path() / "tsan.supp";
    const std::string text =
        "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libumockdev.so\nrace:libudev.so\n"
        "race:libusb_free_transfer\n";
    write_file(file, bytes(text.begin(), text.end()));
    ::setenv("TSAN_OPTIONS", ("halt_on_error=1 suppressions=" + file.string()).c_str(), 1);
  }
#endif
};

TEST_F(UsbProgram, WithoutArgumentsItWaitsForTheDeviceAndStopsOnCtrlC) {
  child_process p({DURID_PROGRAM_PATH}, dir.path());
  ASSERT_TRUE(p.wait_for_output("DURID-Ideraz waiting for USB DODOR-Adevar...\n"));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("DURID-Ideraz shut down.\n"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("Ctrl+C received"), std::string::npos) << p.output();
}

TEST_F(UsbProgram, RecordsTwoStreamsByteExact) {
  fake_device& d = bus.plug({});
  child_process p({DURID_PROGRAM_PATH, "usb", "--workdir", dir.path().string()}, dir.path());
  ASSERT_TRUE(p.wait_for_output("DODOR-Adevar USB device connected.\n"));
  ASSERT_TRUE(d.wait_parked_in(32));

  std::uint32_t sids[2] = {};
  const char* names[2] = {"Left", "Right"};
  for (int s = 0; s < 2; ++s) {
    d.send(make_open_request(STREAM_MODE_WRITE, names[s]));
    const auto r = next_response(d);
    ASSERT_EQ(r.size(), HEADER_SIZE);
    sids[s] = load_u32(r.data() + 4);
    ASSERT_NE(sids[s], 0u);
  }
  bytes expected[2];
  for (std::uint32_t i = 0; i < 200; ++i) {
    const int s = static_cast<int>(i % 2);
    const auto record = make_record(i, i * 53 % 3000, static_cast<std::uint8_t>(i));
    expected[s].insert(expected[s].end(), record.begin(), record.end());
    // A request may span several IN transfers, as on the wire.
    const auto request = make_write_request(sids[s], record);
    for (std::size_t at = 0; at < request.size(); at += 8192)
      d.send(bytes(request.begin() + static_cast<std::ptrdiff_t>(at),
                   request.begin() + static_cast<std::ptrdiff_t>(std::min(request.size(), at + 8192))));
  }
  for (const auto sid : sids) d.send(make_close_request(sid));
  d.send(make_ping_request(42));
  ASSERT_EQ(next_response(d), make_ping_response(42));
  ASSERT_TRUE(p.wait_for_output("Closed:   Right"));

  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_EQ(read_file(dir.path() / "Left.0.qor"), expected[0]);
  EXPECT_EQ(read_file(dir.path() / "Right.0.qor"), expected[1]);
  const auto out = d.out_so_far();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), make_shutdown_flags_message()) << "the target hears that the link stops";
  EXPECT_NE(p.output().find("DURID-Ideraz shut down.\n"), std::string::npos) << p.output();
}

// SIGTERM and SIGHUP (service managers, a closed terminal) stop a USB run in order, as the first
// Ctrl+C does: what the target wrote and saw confirmed is in the file, the stream still open.
TEST_F(UsbProgram, StopSignalsEndARecordingInOrder) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    temp_dir work;
    fake_device& d = bus.plug({});
    child_process p({DURID_PROGRAM_PATH, "usb", "--workdir", work.path().string()}, work.path());
    ASSERT_TRUE(p.wait_for_output("DODOR-Adevar USB device connected.\n")) << p.output();
    ASSERT_TRUE(d.wait_parked_in(32));
    d.send(make_open_request(STREAM_MODE_WRITE, "Rec"));
    const auto r = next_response(d);
    ASSERT_EQ(r.size(), HEADER_SIZE);
    const auto sid = load_u32(r.data() + 4);
    ASSERT_NE(sid, 0u);
    bytes expected;
    for (std::uint32_t i = 0; i < 300; ++i) {
      const auto record = make_record(i, 100 + i * 7 % 2000, static_cast<std::uint8_t>(i));
      expected.insert(expected.end(), record.begin(), record.end());
      d.send(make_write_request(sid, record));
    }
    d.send(make_ping_request(7));
    ASSERT_EQ(next_response(d), make_ping_response(7));
    p.send_signal(sig);
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_EQ(read_file(work.path() / "Rec.0.qor"), expected);
    const auto out = d.out_so_far();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), make_shutdown_flags_message());
    // Without the spinner's frames and erase sequences, which the status thread may draw at any time.
    const auto console = std::regex_replace(p.output(), std::regex(R"(\r \r|\r[|/\-\\])"), "");
    EXPECT_NE(console.find("Closed:   Rec (Rec.0.qor)\nDURID-Ideraz shut down.\n"), std::string::npos) << p.output();
    bus.unplug(d);
  }
}
