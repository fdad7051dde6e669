#include "rt/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <typeinfo>

namespace rt {

void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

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

namespace detail {

void report_task_exception(std::exception_ptr e) noexcept {
    if (!e || is_aborted(e)) return;
    try {
        fmt::print(stderr, "task failed: {}\n", exception_text(e));
        std::fflush(stderr);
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

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    work_.emplace(ctx_.get_executor());
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    } catch (...) {
        // The destructor does not run for a half-built object: stop and join the threads
        // already started so the caller can report the failure instead of terminating.
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    // Pending tasks are destroyed with the io_context (their frames unwind through it).
}

LocalRuntime::LocalRuntime() = default;
LocalRuntime::~LocalRuntime() = default;

void LocalRuntime::run() {
    if (ctx_.stopped()) ctx_.restart();
    ctx_.run();
}

}  // namespace rt
