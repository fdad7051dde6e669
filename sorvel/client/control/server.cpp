#include "sorvel/client/control/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "rt/time.hpp"

namespace client::control {
namespace {

void write_error_line(const ControlDeps& deps, const std::string& line) {
    if (deps.error_line) {
        deps.error_line(line);
    } else {
        diag::write_line_to(stderr, line);
    }
}

// The body grows by at most this much ahead of the bytes that have arrived, so a client
// that announces a large request and sends little pins little.
constexpr std::size_t kBodyPiece = 16 * 1024;

// The request's body, or none when the client ends early or announces too much.
rt::Task<std::optional<std::string>> read_request_body(platform::ControlConnection& connection) {
    std::array<std::uint8_t, ::control::kFrameLengthBytes> length_bytes{};
    if (!co_await connection.read_exact(length_bytes)) co_return std::nullopt;
    const std::uint32_t length = ::control::decode_frame_length(length_bytes);
    if (length > ::control::kMaxRequestLen) co_return std::nullopt;

    std::string body;
    while (body.size() < length) {
        const std::size_t at = body.size();
        body.resize(at + std::min<std::size_t>(kBodyPiece, length - at));
        const std::span<std::uint8_t> piece(reinterpret_cast<std::uint8_t*>(body.data()) + at, body.size() - at);
        if (!co_await connection.read_exact(piece)) co_return std::nullopt;
    }
    co_return body;
}

// Counts a client task for as long as it lives.
class ClientSlot {
public:
    explicit ClientSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    ClientSlot(ClientSlot&& o) noexcept : count_(std::move(o.count_)) {}
    ClientSlot& operator=(ClientSlot&&) = delete;
    ~ClientSlot() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

rt::Task<void> counted_client_task(platform::ControlConnection connection, ControlHandles handles,
                                   std::shared_ptr<const ControlDeps> deps, ClientSlot slot) {
    const ClientSlot held = std::move(slot);  // released when the client's task ends
    co_await control_client_task(std::move(connection), std::move(handles), std::move(deps));
}

}  // namespace

void flush_and_exit_process() {
    const auto deadline = std::chrono::steady_clock::now() + diag::kEndDrainLimit;
    // The queued lines first, for a bounded time. When the output is blocked, the C
    // runtime's flushes would wait on it as well: the process then ends without them.
    if (!diag::flush_lines(diag::kEndDrainLimit)) diag::end_process_now(0);
    // Then the streams' own buffers, on a thread of their own for what is left of the
    // bound: a flush takes the stream's lock, which another thread stuck writing to an
    // output that nobody reads holds for good.
    std::promise<void> flushed;
    std::future<void> done = flushed.get_future();
    try {
        std::thread([flushed = std::move(flushed)]() mutable {
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            flushed.set_value();
        }).detach();
        (void)done.wait_until(deadline);
    } catch (const std::system_error&) {
        // No thread to be had: the end goes first, the buffers stay unwritten.
    }
    // Flushed or not, nothing more is written: end_process_now skips the C runtime's
    // tidying at exit (on Windows that waits on the stream locks a stuck writer holds).
    diag::end_process_now(0);
}

::control::Response respond(const ::control::Request& request, const ControlHandles& handles, const ControlDeps& deps) {
    return std::visit(
        [&](const auto& r) -> ::control::Response {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ::control::PingRequest>) {
                return ::control::PongResponse{};
            } else if constexpr (std::is_same_v<T, ::control::StatusRequest>) {
                const auto& counters = deps.counters ? *deps.counters : diag::transport_counters();
                const auto& game_log = deps.game_log ? *deps.game_log : game::process_game_policy_log();
                return ::control::StatusResponse{
                    build_status_report(handles, *deps.clock, counters, game_log.playrush_refusal_count())};
            } else if constexpr (std::is_same_v<T, ::control::SetActiveRequest>) {
                handles.active->store(r.active, std::memory_order_relaxed);
                return ::control::OkResponse{};
            } else if constexpr (std::is_same_v<T, ::control::SetModeRequest>) {
                // The run mode is fixed at start-up: staying in proxy mode is always fine,
                // switching to TUN never is, whatever the current mode.
                if (r.mode == ::control::ControlMode::Proxy) return ::control::OkResponse{};
                return ::control::ErrResponse{std::string(kModeSwitchRefused)};
            } else {
                static_assert(std::is_same_v<T, ::control::QuitRequest>);
                return ::control::OkResponse{};
            }
        },
        request);
}

rt::Task<void> schedule_quit_exit(std::shared_ptr<const ControlDeps> deps) {
    co_await rt::sleep(deps->timing.quit_delay);
    deps->exit_process();
}

rt::Task<void> handle_control_client(platform::ControlConnection& connection, const ControlHandles& handles,
                                     std::shared_ptr<const ControlDeps> deps) {
    auto body = co_await rt::with_deadline(read_request_body(connection), rt::deadline_after(deps->timing.request));
    if (!body || !*body) co_return;

    const auto request = ::control::parse_request(**body);
    if (!request) co_return;

    if (std::holds_alternative<::control::QuitRequest>(*request)) {
        // The exit comes after the delay whether or not the reply has reached the client.
        const auto executor = co_await asio::this_coro::executor;
        rt::spawn(executor, schedule_quit_exit(deps));
    }
    const auto reply = ::control::frame_message(::control::serialize_response(respond(*request, handles, *deps)));
    co_await connection.write_all(reply);
}

rt::Task<void> control_client_task(platform::ControlConnection connection, ControlHandles handles,
                                   std::shared_ptr<const ControlDeps> deps) {
    co_await handle_control_client(connection, handles, std::move(deps));
    connection.close();
}

rt::Task<void> control_pipe_server(rt::Executor executor, ControlHandles handles,
                                   std::shared_ptr<const ControlDeps> deps) {
    platform::ControlEndpoint endpoint(executor, *deps->env);
    // A wait that fails keeps failing while its cause lasts (no descriptors left), so its
    // line is throttled and the next wait comes after a pause.
    diag::Diag wait_errors(*deps->env, *deps->clock, [&deps](std::string_view line) {
        write_error_line(*deps, std::string(line));
    });
    const auto clients = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (connection) {
            if (clients->load(std::memory_order_relaxed) >= deps->max_clients) {
                connection->close();
                continue;
            }
            clients->fetch_add(1, std::memory_order_relaxed);
            ClientSlot slot(clients);
            rt::spawn(executor, counted_client_task(std::move(*connection), handles, deps, std::move(slot)));
            continue;
        }
        const auto& failure = connection.error();
        if (failure.stage == platform::ControlAcceptError::Stage::Create) {
            write_error_line(*deps,
                             fmt::format("control pipe: failed to create server instance: {}\n", failure.error.display()));
            co_await rt::sleep(deps->timing.create_retry);
        } else {
            wait_errors.log_throttled("control pipe: connect wait error", "control pipe: connect wait error: {}",
                                      failure.error.display());
            co_await rt::sleep(deps->timing.accept_retry);
        }
    }
}

}  // namespace client::control
