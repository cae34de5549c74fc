#pragma once
// Cancellation and interrupt, as every layer tells them apart. A cancellation is a request to
// cancel the main task; it surfaces as an "operation aborted" system error at the next wait. An
// interrupt is raised by every Ctrl+C after the first: blocking code throws `keyboard_interrupt`,
// coroutine code sees a cancellation while `interrupt_raised()` is true.

#include <exception>

namespace durid {

class keyboard_interrupt : public std::exception {
public:
  const char* what() const noexcept override { return "keyboard interrupt"; }
};

// Process-wide, as the signal it stands for. Safe to call from a signal handler.
bool interrupt_raised() noexcept;
void raise_interrupt() noexcept;
// Clears the termination request too.
void clear_interrupt() noexcept;

// A stop asked from outside the terminal (SIGTERM, SIGHUP): a service manager sends no second
// signal, so unlike the first Ctrl+C it must also end code that blocks the loop. Signal-safe.
bool termination_requested() noexcept;
void request_termination() noexcept;
// What blocking code checks at every pass: the interrupt or a termination request.
inline bool must_stop_now() noexcept { return interrupt_raised() || termination_requested(); }

bool is_cancellation(const std::exception& e) noexcept;
bool is_interrupt(const std::exception& e) noexcept;
// True for an exception_ptr holding a cancellation or an interrupt.
bool is_cancellation_or_interrupt(const std::exception_ptr& e) noexcept;

} // namespace durid
