#pragma once
// A link's task on an event loop of its own thread, as the program runs it: `stop` cancels it as
// the first Ctrl+C does and waits for it to end. The members keep the names the link tests use.

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/test_support.hpp"

namespace durid::test {

struct loop_runner {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::thread loop_thread;
  std::atomic<bool> finished{false};
  std::exception_ptr outcome;

  ~loop_runner() { stop(); }

  void run_task(asio::awaitable<void> task) {
    asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     outcome = e;
                     finished = true;
                   }));
    loop_thread = std::thread([this] { loop.run(); });
  }
  void stop() {
    if (!loop_thread.joinable()) return;
    asio::post(loop, [this] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(wait_until([&] { return finished.load(); }));
    loop.stop();
    loop_thread.join();
  }
  // What the task's failure said; empty when it did not fail.
  std::string failure_text() const {
    try {
      if (outcome) std::rethrow_exception(outcome);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

} // namespace durid::test
