#include "rt/runtime.hpp"
#include "rt/loops.hpp"

#include <fmt/core.h>

#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <typeinfo>

namespace rt {

void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

Task<void> abort_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

bool is_aborted(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_text(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {
std::atomic<TaskFailureSink> task_failure_sink{nullptr};
}  // namespace

void set_task_failure_sink(TaskFailureSink sink) noexcept { task_failure_sink.store(sink); }

namespace detail {

void report_task_exception(std::exception_ptr e) noexcept {
    if (!e || is_aborted(e)) return;
    try {
        const std::string line = fmt::format("task failed: {}\n", exception_text(e));
        if (const TaskFailureSink sink = task_failure_sink.load()) {
            sink(line);
        } else {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    } catch (...) {
    }
}

namespace {
// any_executor::target<T>() in Asio 1.22 casts without checking the type, so the type is
// compared first.
template <class E>
const E* target_as(const Executor& ex) {
    return ex.target_type() == typeid(E) ? ex.target<E>() : nullptr;
}
using IoStrand = asio::strand<asio::io_context::executor_type>;
}  // namespace

Executor strand_for(const Executor& ex) {
    if (target_as<Strand>(ex) != nullptr || target_as<IoStrand>(ex) != nullptr) return ex;
    return asio::make_strand(ex);
}

Executor new_strand(const Executor& ex) {
    if (const auto* s = target_as<Strand>(ex)) return asio::make_strand(s->get_inner_executor());
    if (const auto* s = target_as<IoStrand>(ex)) return asio::make_strand(s->get_inner_executor());
    return asio::make_strand(ex);
}

}  // namespace detail

namespace {
// The runtime whose loop the calling thread runs, if any.
thread_local Runtime* t_runtime = nullptr;
}  // namespace

Executor loop_of(const Executor& ex) {
    Executor inner = ex;
    for (;;) {
        if (const auto* any_strand = detail::target_as<Strand>(inner)) {
            inner = any_strand->get_inner_executor();
        } else if (const auto* io_strand = detail::target_as<detail::IoStrand>(inner)) {
            inner = io_strand->get_inner_executor();
        } else {
            break;
        }
    }
    return asio::prefer(inner, asio::execution::outstanding_work.untracked);
}

Executor next_loop(const Executor& fallback) { return t_runtime != nullptr ? t_runtime->executor() : fallback; }

std::size_t loop_count() { return t_runtime != nullptr ? t_runtime->thread_count() : 1; }

bool same_context(const Executor& a, const Executor& b) {
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    loops_.reserve(threads);
    work_.reserve(threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        work_.emplace_back(loops_.back()->get_executor());
        // Each loop's reactor (and its descriptors) now rather than when work first
        // reaches that loop, so what the runtime holds does not grow while it runs.
        asio::steady_timer make_reactor(*loops_.back());
    }
    try {
        for (auto& loop : loops_) threads_.emplace_back([this, ctx = loop.get()] {
                t_runtime = this;
                ctx->run();
            });
    } catch (...) {
        // The destructor does not run for a half-built object: stop and join the threads
        // already started so the caller can report the failure instead of terminating.
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
    // Pending tasks are destroyed with their loops (their frames unwind through them).
    // Every loop's services shut down first, while all of them still exist, so a frame
    // that owns a socket or timer of another loop finds that loop's reactor in place.
    for (auto& loop : loops_) loop->shutdown();
    loops_.clear();
}

Executor Runtime::executor() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->get_executor();
}

void Runtime::stop() {
    for (auto& loop : loops_) loop->stop();
}

void Runtime::stop_and_join() {
    work_.clear();
#if defined(_WIN32)
    // A completion port shuts down only once every operation still outstanding on it has
    // ended, and the task whose end would close a socket of one loop may sit on another,
    // shut down later. Aborted tasks get a moment to unwind (a loop left without work stops
    // on its own) before the loops are stopped with whatever they still hold.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->stopped(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

LocalRuntime::LocalRuntime() = default;
LocalRuntime::~LocalRuntime() = default;

void LocalRuntime::run() {
    if (ctx_.stopped()) ctx_.restart();
    ctx_.run();
}

}  // namespace rt
