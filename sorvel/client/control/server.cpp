#include "sorvel/client/control/server.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "rt/time.hpp"

namespace client {
namespace {

void write_error_line(const ControlDeps& deps, const std::string& line) {
    if (deps.error_line) {
        deps.error_line(line);
    } else {
        diag::write_line_to(stderr, line);
    }
}

}  // namespace

void flush_and_exit_process() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

control::Response respond(const control::Request& request, const ControlHandles& handles, const ControlDeps& deps) {
    return std::visit(
        [&](const auto& r) -> control::Response {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, control::PingRequest>) {
                return control::PongResponse{};
            } else if constexpr (std::is_same_v<T, control::StatusRequest>) {
                const auto& counters = deps.counters ? *deps.counters : diag::transport_counters();
                const auto& game_log = deps.game_log ? *deps.game_log : game::process_game_policy_log();
                return control::StatusResponse{
                    build_status_report(handles, *deps.clock, counters, game_log.playrush_refusal_count())};
            } else if constexpr (std::is_same_v<T, control::SetActiveRequest>) {
                handles.active->store(r.active, std::memory_order_relaxed);
                return control::OkResponse{};
            } else if constexpr (std::is_same_v<T, control::SetModeRequest>) {
                // The run mode is fixed at start-up: staying in proxy mode is always fine,
                // switching to TUN never is, whatever the current mode.
                if (r.mode == control::ControlMode::Proxy) return control::OkResponse{};
                return control::ErrResponse{std::string(MODE_SWITCH_REFUSED)};
            } else {
                static_assert(std::is_same_v<T, control::QuitRequest>);
                return control::OkResponse{};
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
    std::array<std::uint8_t, control::FRAME_LENGTH_BYTES> length_bytes{};
    if (!co_await connection.read_exact(length_bytes)) co_return;
    const std::uint32_t length = control::decode_frame_length(length_bytes);
    if (length > control::MAX_REQUEST_LEN) co_return;

    std::string body(length, '\0');
    const std::span<std::uint8_t> body_bytes(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
    if (!co_await connection.read_exact(body_bytes)) co_return;

    const auto request = control::parse_request(body);
    if (!request) co_return;

    if (std::holds_alternative<control::QuitRequest>(*request)) {
        // The exit comes after the delay whether or not the reply has reached the client.
        const auto executor = co_await asio::this_coro::executor;
        rt::spawn(executor, schedule_quit_exit(deps));
    }
    const auto reply = control::frame_message(control::serialize_response(respond(*request, handles, *deps)));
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
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (connection) {
            rt::spawn(executor, control_client_task(std::move(*connection), handles, deps));
            continue;
        }
        const auto& failure = connection.error();
        if (failure.stage == platform::ControlAcceptError::Stage::Create) {
            write_error_line(*deps,
                             fmt::format("control pipe: failed to create server instance: {}\n", failure.error.display()));
            co_await rt::sleep(deps->timing.create_retry);
        } else {
            write_error_line(*deps, fmt::format("control pipe: connect wait error: {}\n", failure.error.display()));
        }
    }
}

}  // namespace client
