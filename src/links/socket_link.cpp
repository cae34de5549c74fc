#include "links/socket_link.hpp"
#include "links/connection_end.hpp"
#include "links/request_pump.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "stream/interrupt.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"
#include "stream/protocol.hpp"

namespace durid {

namespace {

using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr auto HEADER_WAIT = std::chrono::milliseconds(100);
constexpr auto RETRY_PAUSE = std::chrono::seconds(1);
constexpr auto HANDLER_STOP_WAIT = std::chrono::seconds(2);
constexpr auto FINAL_SEND_WAIT = std::chrono::seconds(1);
constexpr int LISTEN_BACKLOG = 100;
constexpr std::size_t READ_SPACE = 256 * 1024;
constexpr std::size_t DISCARD_READ = 4096;

asio::awaitable<void> pause(clock_type::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The port as the resolver takes it. Out of range is an ordinary failure, not a socket error: it
// ends the link, for the supervision routine to report and retry.
std::string checked_port(std::int64_t port) {
  if (port < 0 || port > 65535) throw std::out_of_range(fmt::format("port must be 0-65535, not {}", port));
  return std::to_string(port);
}

bool is_socket_error(const std::exception& e) {
  return dynamic_cast<const std::system_error*>(&e) != nullptr && !is_cancellation(e);
}

std::exception_ptr cancellation() { return std::make_exception_ptr(std::system_error(asio::error::operation_aborted)); }

// A final path runs whatever ended its task, a cancellation included, so its own waits must not be
// refused at once; a cancellation requested before or during it still goes on to the caller after
// it. This notes one that has been requested, for `failure` to carry.
void note_cancellation(const asio::cancellation_state& state, std::exception_ptr& failure) {
  if (!failure && state.cancelled() != asio::cancellation_type::none) failure = cancellation();
}

// A link ended by the stop itself (a cancellation or interrupt once the interrupt is raised), which
// it does not report as a failure.
bool ended_by_stop(const std::exception_ptr& e) { return e && interrupt_raised() && is_cancellation_or_interrupt(e); }

// The system's words for what a failure was.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

// Closes one connection, ignoring errors.
void _safe_close(tcp::socket& socket) {
  asio::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Bytes in an escaped printable form: b'...' with \xNN for what cannot be shown.
std::string escaped(std::span<const std::uint8_t> data) {
  std::string out = "b'";
  for (const std::uint8_t c : data) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
      else out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "'";
}

// One connection's socket and receive buffer.
struct connection : std::enable_shared_from_this<connection> {
  tcp::socket socket;
  asio::steady_timer timer;
  receive_buffer rx{READ_SPACE};

  explicit connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {
    socket.set_option(tcp::no_delay(true));
    socket.non_blocking(true);
  }
  // Takes in what has arrived, without waiting. Throws on end of data or a socket error.
  void read_available() {
    const auto room = rx.writable(READ_SPACE / 4);
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) throw std::system_error(ec);
    rx.commit(n);
  }

  // Waits until the socket is readable or the wait's time is up. The timer stays armed across
  // waits until it fires, so a busy connection does not re-arm it for every request; a wait may
  // therefore end early, which the caller's loop absorbs. The timer only ever cancels a readable
  // wait, never a write.
  bool timer_armed = false;
  bool waiting_readable = false;
  asio::awaitable<void> readable_or_expired(clock_type::time_point deadline) {
    if (!timer_armed) {
      timer_armed = true;
      timer.expires_at(deadline);
      timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        self->timer_armed = false;
        if (!ec && self->waiting_readable) self->socket.cancel();
      });
    }
    waiting_readable = true;
    const auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    waiting_readable = false;
    if (ec == asio::error::operation_aborted) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw std::system_error(ec);
      co_return; // the time is up
    }
    if (ec) throw std::system_error(ec);
  }
  // Lets go of the timer's hold on the connection.
  void stop_timer() { timer.cancel(); }

  // Sends `data`, without suspending when the socket takes it all at once.
  asio::awaitable<void> send(std::span<const std::uint8_t> data) {
    asio::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw std::system_error(ec);
    if (n < data.size())
      co_await asio::async_write(socket, asio::buffer(data.data() + n, data.size() - n), asio::use_awaitable);
  }

  // Tries to send `data` without waiting, ignoring errors.
  void send_now(std::span<const std::uint8_t> data) {
    asio::error_code ec;
    (void)socket.write_some(asio::buffer(data.data(), data.size()), ec);
  }

  // The last message of a connection. It is tried at once, without the event loop: after a send
  // failed on a reset connection the loop no longer tries the socket before its next readiness
  // event, which never comes, so a queued write would wait for ever. A peer that stays connected
  // but takes nothing gets a bounded wait, so that the streams are closed all the same.
  asio::awaitable<void> send_final(std::span<const std::uint8_t> data) {
    asio::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    if (n == data.size()) co_return;
    asio::steady_timer limit(socket.get_executor(), FINAL_SEND_WAIT);
    limit.async_wait([self = shared_from_this()](const asio::error_code& e) {
      if (!e) self->socket.cancel();
    });
    // A failure or the time limit ends the wait alike; the connection is closed next either way.
    (void)co_await asio::async_write(
        socket, asio::buffer(data.data() + n, data.size() - n), asio::experimental::as_tuple(asio::use_awaitable));
    limit.cancel();
  }

  // Waits until `n` bytes are held, or until `deadline` when one is given. True when they are.
  // The pump hears when the socket has nothing more at hand.
  asio::awaitable<bool> wait_for(std::size_t n, std::optional<clock_type::time_point> deadline, request_pump& pump) {
    for (;;) {
      if (rx.held() < n) read_available();
      if (rx.held() >= n) co_return true;
      pump.before_wait();
      if (!deadline) {
        // The length was announced, not delivered: room grows with what arrives, a step at a time.
        while (rx.held() < n) {
          const auto room = rx.writable(std::min(n - rx.held(), READ_SPACE));
          rx.commit(co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asio::use_awaitable));
        }
        co_return true;
      }
      if (clock_type::now() >= *deadline) co_return false;
      co_await readable_or_expired(*deadline);
    }
  }
};

struct handler_task {
  asio::cancellation_signal cancel;
  bool finished = false;
};

} // namespace

struct async_vedad_server_socket::state {
  socket_link_settings settings;
  vedad_manager& manager;
  std::vector<std::unique_ptr<tcp::acceptor>> server;
  tcp::socket* _active_writer = nullptr;
  std::set<std::shared_ptr<handler_task>> _handler_tasks;
  bool _shutting_down = false;
  // Woken when a connection task finishes.
  std::unique_ptr<asio::steady_timer> task_finished;

  state(socket_link_settings s, vedad_manager& m) : settings(std::move(s)), manager(m) {}

  asio::awaitable<void> _handle_connection(std::shared_ptr<connection> conn, std::shared_ptr<handler_task> task);
  asio::awaitable<void> _serve(connection& conn);
  asio::awaitable<void> _start_server(std::shared_ptr<state> self);
  asio::awaitable<void> _start_client();
  asio::awaitable<void> _discard_initial_response(connection& conn, std::uint64_t timeout_ms = 50);
  asio::awaitable<void> _accept_loop(std::shared_ptr<state> self, tcp::acceptor& acceptor);
  void close_listener();
};

void async_vedad_server_socket::state::close_listener() {
  asio::error_code ec;
  for (auto& acceptor : server) acceptor->close(ec);
}

asio::awaitable<void> async_vedad_server_socket::state::_handle_connection(std::shared_ptr<connection> conn,
                                                                           std::shared_ptr<handler_task> task) {
  if (task) _handler_tasks.insert(task);
  _active_writer = &conn->socket;
  vedad_log().info("DODOR-Adevar connected.");
  // The FLAGS go out with a bounded wait below; only a frame destroyed before then leaves the
  // guard to try them once, without waiting.
  connection_end end(manager, {[conn](byte_view flags) { conn->send_now(flags); },
                               [conn] {
                                 conn->stop_timer();
                                 _safe_close(conn->socket);
                               },
                               connection_end::order::close_then_clean});

  std::exception_ptr failure;
  try {
    co_await _serve(*conn);
  } catch (const std::exception& e) {
    if (is_socket_error(e)) {
      if (!_shutting_down) vedad_log().info("DODOR-Adevar disconnected.");
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  note_cancellation(co_await asio::this_coro::cancellation_state, failure);
  co_await asio::this_coro::reset_cancellation_state();
  if (task) _handler_tasks.erase(task);
  if (_active_writer == &conn->socket) _active_writer = nullptr;
  try {
    co_await conn->send_final(end.take_flags());
  } catch (...) {
    // The peer may be gone, or a cancellation cut the write short: go on all the same.
  }
  note_cancellation(co_await asio::this_coro::cancellation_state, failure);
  end.finish();
  if (!settings.connect_mode && !_shutting_down)
    vedad_log().info("DURID-Ideraz waiting for DODOR-Adevar to reconnect...");
  if (failure) std::rethrow_exception(failure);
}

// Serves requests until the peer goes, the link fails or the protocol breaks.
asio::awaitable<void> async_vedad_server_socket::state::_serve(connection& conn) {
  const auto executor = co_await asio::this_coro::executor;
  request_pump pump(manager);
  // The FLAGS are looked at between batches of requests, as the other links do: the clock that
  // paces them is not read per request.
  bool between_batches = true;
  for (;;) {
    if (pump.turn_due()) {
      co_await asio::post(executor, asio::use_awaitable);
      between_batches = true;
    }
    if (between_batches) {
      if (auto flags = manager.get_async_response()) co_await conn.send(*flags);
      between_batches = false;
    }
    // Requests already held are served without suspending; only a wait costs a coroutine.
    auto step = pump.serve_next(conn.rx);
    if (step.what == request_pump::step::kind::need_more) {
      // A header is waited for a while at a time, to look at the FLAGS between waits; a payload
      // whose length was announced until it is all there.
      if (conn.rx.held() < HEADER_SIZE) co_await conn.wait_for(HEADER_SIZE, clock_type::now() + HEADER_WAIT, pump);
      else co_await conn.wait_for(step.need, std::nullopt, pump);
      between_batches = true;
      continue;
    }
    if (step.what == request_pump::step::kind::mismatch) {
      vedad_log().info("Closing DODOR-Adevar connection...");
      co_return;
    }
    conn.rx.shrink_if_outsized();
    if (!step.response.empty()) co_await conn.send(step.response);
  }
}

asio::awaitable<void> async_vedad_server_socket::state::_accept_loop(std::shared_ptr<state> self, tcp::acceptor& acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: give the system a moment rather than spin.
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    std::shared_ptr<connection> conn;
    try {
      conn = std::make_shared<connection>(std::move(socket));
    } catch (const std::system_error&) {
      continue; // gone before it could be set up
    }
    auto task = std::make_shared<handler_task>();
    asio::co_spawn(executor, _handle_connection(conn, task),
                   asio::bind_cancellation_slot(task->cancel.slot(), [self, task](std::exception_ptr e) {
                     task->finished = true;
                     if (self->task_finished) self->task_finished->cancel();
                     if (e && !is_cancellation_or_interrupt(e)) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log_failure("DODOR-Adevar connection failed.", ex);
                       } catch (...) {
                       }
                     }
                   }));
  }
}

asio::awaitable<void> async_vedad_server_socket::state::_start_server(std::shared_ptr<state> self) {
  const auto executor = co_await asio::this_coro::executor;
  task_finished = std::make_unique<asio::steady_timer>(executor);
  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(settings.ip, checked_port(settings.port),
                                                         tcp::resolver::passive, asio::use_awaitable);
  for (const auto& entry : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
    server.push_back(std::move(acceptor));
    server.back()->bind(endpoint);
    server.back()->listen(LISTEN_BACKLOG);
  }
  if (server.empty()) throw std::system_error(asio::error::host_not_found);
  const auto bound = server.front()->local_endpoint();
  vedad_log().info("DURID-Ideraz listening on {}:{}...", bound.address().to_string(), bound.port());
  for (auto& acceptor : server) asio::co_spawn(executor, _accept_loop(self, *acceptor), asio::detached);

  std::exception_ptr ended;
  try {
    // Nothing is ever sent: the receive ends with the task's cancellation, which goes on as the
    // loop's own (the channel words it differently).
    asio::experimental::channel<void(asio::error_code, bool)> until_cancelled(executor);
    (void)co_await until_cancelled.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    throw std::system_error(asio::error::operation_aborted);
  } catch (...) {
    ended = std::current_exception();
  }

  note_cancellation(co_await asio::this_coro::cancellation_state, ended);
  co_await asio::this_coro::reset_cancellation_state();
  _shutting_down = true;
  close_listener();
  const std::vector<std::shared_ptr<handler_task>> stopping(_handler_tasks.begin(), _handler_tasks.end());
  for (auto& task : stopping) task->cancel.emit(asio::cancellation_type::terminal);
  if (!stopping.empty()) {
    const auto deadline = clock_type::now() + HANDLER_STOP_WAIT;
    const auto all_finished = [&] {
      return std::all_of(stopping.begin(), stopping.end(), [](auto& t) { return t->finished; });
    };
    bool broken_off = false;
    while (!all_finished() && clock_type::now() < deadline) {
      // Finishing tasks cancel this timer to wake the wait; a cancellation of our own breaks it off.
      task_finished->expires_at(deadline);
      co_await task_finished->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        broken_off = true;
        break;
      }
    }
    for (auto& task : stopping)
      if (broken_off || !task->finished) task->cancel.emit(asio::cancellation_type::terminal);
  }
  if (ended && !ended_by_stop(ended)) std::rethrow_exception(ended);
}

asio::awaitable<void> async_vedad_server_socket::state::_discard_initial_response(connection& conn, std::uint64_t timeout_ms) {
  // Saturates rather than overflows the clock for settling times beyond any run's length.
  const auto left = std::chrono::duration_cast<clock_type::duration>(std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 50)));
  const auto deadline = clock_type::now() + left;
  std::vector<std::uint8_t> scratch(DISCARD_READ);
  for (;;) {
    if (clock_type::now() >= deadline) co_return;
    co_await conn.readable_or_expired(deadline);
    asio::error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || n == 0) co_return;
    if (ec) throw std::system_error(ec);
    vedad_log().debug("Discarding initial response data from host: {}.", escaped(std::span(scratch).first(n)));
  }
}

asio::awaitable<void> async_vedad_server_socket::state::_start_client() {
  const auto executor = co_await asio::this_coro::executor;
  bool announce = true;
  std::exception_ptr ended;
  try {
    for (;;) {
      if (announce)
        vedad_log().info("DURID-Ideraz connecting to socket host {}:{}...", settings.ip, settings.port);
      std::shared_ptr<connection> conn;
      bool attempt_failed = false;
      bool served = false;
      try {
        tcp::resolver resolver(executor);
        const auto endpoints = co_await resolver.async_resolve(settings.ip, checked_port(settings.port), asio::use_awaitable);
        tcp::socket socket(executor);
        co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
        conn = std::make_shared<connection>(std::move(socket));
        announce = true;
        if (settings.connect_message && !settings.connect_message->empty())
          co_await asio::async_write(conn->socket, asio::buffer(*settings.connect_message), asio::use_awaitable);
        if (settings.connect_time_ms != 0) co_await _discard_initial_response(*conn, settings.connect_time_ms);
        served = true;
        co_await _handle_connection(conn, nullptr);
      } catch (const std::exception& e) {
        if (!is_socket_error(e) || served) throw;
        attempt_failed = true;
      }
      if (attempt_failed) {
        if (conn) {
          conn->stop_timer();
          _safe_close(conn->socket);
        }
        announce = false;
        manager.clean();
      } else {
        announce = true;
      }
      co_await pause(RETRY_PAUSE);
    }
  } catch (...) {
    ended = std::current_exception();
  }

  note_cancellation(co_await asio::this_coro::cancellation_state, ended);
  co_await asio::this_coro::reset_cancellation_state();
  _shutting_down = true;
  if (_active_writer) {
    _safe_close(*_active_writer);
    _active_writer = nullptr;
  }
  if (!ended_by_stop(ended)) std::rethrow_exception(ended);
}

async_vedad_server_socket::async_vedad_server_socket(socket_link_settings settings, vedad_manager& manager)
    : _state(std::make_shared<state>(std::move(settings), manager)) {}

async_vedad_server_socket::~async_vedad_server_socket() = default;

asio::awaitable<void> async_vedad_server_socket::start() {
  auto self = _state;
  if (self->settings.connect_mode) co_await self->_start_client();
  else co_await self->_start_server(self);
}

void async_vedad_server_socket::close_listener() { _state->close_listener(); }

asio::awaitable<void> vedad_server_socket_run_supervised(socket_link_settings settings, vedad_manager& manager) {
  // Why the link failed, said once for each new reason rather than on every restart.
  std::string last_reason;
  for (;;) {
    async_vedad_server_socket link(settings, manager);
    std::exception_ptr failure;
    try {
      co_await link.start();
      vedad_log().info("DURID-Ideraz shut down cleanly.");
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (is_cancellation_or_interrupt(failure)) std::rethrow_exception(failure);
    if (auto reason = failure_text(failure); reason != last_reason) {
      vedad_log().warn("Cannot {} {}:{}: {}", settings.connect_mode ? "connect to" : "listen on", settings.ip,
                       settings.port, reason);
      last_reason = std::move(reason);
    }
    vedad_log().info("DURID-Ideraz fatal error.");
    vedad_log().info("DURID-Ideraz restarting...");
    manager.clean();
    link.close_listener();
    co_await pause(RETRY_PAUSE);
  }
}

} // namespace durid
