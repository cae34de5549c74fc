// Any bytes from a monitor client, decoded 16 bytes at a time and applied to a flag register as
// the monitor link does.

#include <cstdint>
#include <span>

#include "operator/monitor.hpp"
#include "stream/flags.hpp"

using namespace durid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorFlags flags;
  for (std::size_t pos = 0; size - pos >= 16; pos += 16) {
    const auto c = monitor_command::parse(std::span<const std::uint8_t, 16>(data + pos, 16));
    if (c.cmd == VEDAD_MON_FLAGS) flags.apply(c.set_mask, c.clear_mask);
    // What goes back on the wire must decode to what went in.
    const auto again = make_monitor_command(c.cmd, c.set_mask, c.clear_mask);
    const auto round = monitor_command::parse(std::span<const std::uint8_t, 16>(again.data(), 16));
    if (round.cmd != c.cmd || round.set_mask != c.set_mask || round.clear_mask != c.clear_mask) __builtin_trap();
  }
  return 0;
}
