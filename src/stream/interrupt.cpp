/*
 * Holds two process-wide atomic flags, interrupt and termination, touched only by plain loads and
 * stores so signal handlers can use them. It also sorts exceptions into cancellations and
 * interrupts.
 */
#include "stream/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace durid {

namespace {
std::atomic<bool> interrupt_flag{false};
std::atomic<bool> termination_flag{false};
// Signal-handler use needs lock-free atomics, so the build fails wherever a bool atomic would need
// a lock.
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

bool interrupt_raised() noexcept { return interrupt_flag.load(std::memory_order_acquire); }
void raise_interrupt() noexcept { interrupt_flag.store(true, std::memory_order_release); }
void clear_interrupt() noexcept {
  interrupt_flag.store(false, std::memory_order_release);
  termination_flag.store(false, std::memory_order_release);
}
bool termination_requested() noexcept { return termination_flag.load(std::memory_order_acquire); }
void request_termination() noexcept { termination_flag.store(true, std::memory_order_release); }

bool is_cancellation(const std::exception& e) noexcept {
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se) return false;
  // The event loop reports an aborted wait as ECANCELED in a system category of its own, which
  // does not map it to the generic condition.
  const auto& code = se->code();
  return code == std::errc::operation_canceled ||
         (code.value() == ECANCELED && std::string_view(code.category().name()) == "asio.system");
}

// A cancellation counts as an interrupt only while the interrupt flag is raised, which is how
// coroutine code tells a Ctrl+C apart.
bool is_interrupt(const std::exception& e) noexcept {
  return dynamic_cast<const keyboard_interrupt*>(&e) != nullptr || (is_cancellation(e) && interrupt_raised());
}

bool is_cancellation_or_interrupt(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  // Rethrowing is the only way to look inside an exception_ptr. Anything not derived from
  // std::exception counts as neither kind.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex) || is_interrupt(ex);
  } catch (...) {
  }
  return false;
}

} // namespace durid
