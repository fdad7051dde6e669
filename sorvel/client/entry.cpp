#include "sorvel/client/entry.hpp"

#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/build_id.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/heap.hpp"
#include "sorvel/client/check.hpp"
#include "sorvel/client/cli.hpp"
#include "config/parse.hpp"
#include "diag/log.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/config_source.hpp"
#include "sorvel/client/console.hpp"
#include "sorvel/client/startup/startup.hpp"

namespace client {

namespace {

// Lowering's "warn:" lines go out as they come, in check mode too.
void write_warning(std::string_view line) { err_line(line); }

}  // namespace

rt::Task<MainResult> run_client(rt::Runtime& runtime, std::vector<std::string> args) {
    // First of all, before the arguments are even looked at, so every run's log names
    // the binary that wrote it.
    out_line(fmt::format("tavo-client build_id={}", base::kBuildId));

    const auto rest = args.empty() ? std::span<const std::string>{} : std::span<const std::string>(args).subspan(1);
    const CommandLine cmd = parse_command_line(rest);

    auto text = read_config_text(cmd.config_path);
    if (!text) co_return std::unexpected(base::BoxError(std::move(text.error())));

    if (cmd.check) {
        auto form = check_config_text(*text, write_warning);
        if (!form) co_return std::unexpected(std::move(form.error()));
        out_line(fmt::format("tavo-client {} config check ok: {}", form_word(*form), cmd.config_path));
        co_return MainResult{};
    }

    // A normal run reads TOML only; the JSON form is for the check command.
    auto parsed = config::parse_client_config(*text);
    if (!parsed) co_return std::unexpected(base::BoxError(std::move(parsed.error())));
    auto resolved = config::lower_client_config(std::move(*parsed), write_warning);
    if (!resolved) co_return std::unexpected(base::BoxError(std::move(resolved.error())));
    // Refused here as in the check, rather than by every connection the run would open.
    if (auto users = check_upstream_user_ids(*resolved); !users)
        co_return std::unexpected(base::BoxError(std::move(users.error())));

    // The start-up sequence and the accept loop; it only ever ends with an error.
    auto proxy = startup::run_proxy(runtime, std::move(*resolved));
    co_return co_await std::move(proxy);
}

int program_main(std::vector<std::string> args) {
    use_line_flushed_stdout();
    // A task's failure line joins the others in the log queue rather than waiting on a
    // standard error that nobody reads, with a runtime thread held.
    rt::set_task_failure_sink([](std::string_view line) { diag::write_line_to(stderr, line); });
    platform::limit_heap_arenas();  // before the runtime's threads allocate
    platform::keep_heap_between_trims();
    // Every bound on the sockets of captured flows follows the limit in force from here.
    platform::raise_descriptor_limit();

    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        err_line(fmt::format("Failed building the Runtime: {}", e.what()));
        return diag::finish_output(1);
    }

    MainResult result;
    {
        // The main task keeps to the calling thread: this context is driven only here.
        rt::LocalRuntime main_thread;
        result = main_thread.block_on(run_client(*runtime, std::move(args)));
        // Workers first, so no task of theirs touches the main context while it goes.
        runtime.reset();
    }

    // The lines are written by a thread of their own: the last ones, this error among
    // them, are waited for (for a bounded time) before the process ends.
    if (!result) {
        err_line(fmt::format("Error: {}", result.error().debug()));
        return diag::finish_output(1);
    }
    return diag::finish_output(0);
}

}  // namespace client
