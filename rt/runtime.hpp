#pragma once
// The async runtime: N loops (an io_context with one thread each), detached tasks on
// strands, and a single-threaded runtime that a dedicated OS thread drives (the TUN writer
// uses one).
//
// Why loops rather than one io_context shared by N threads: with a shared io_context every
// completion may resume on any thread, so a connection's socket readiness, its frame
// queueing and its TLS write hop between threads, each hop a futex wake-up. On a loop a
// task, the sockets and timers it made and the tasks it wakes stay on one thread. Work is
// spread by placing whole connections: executor() hands out the loops in turn.
//
// A task is a C++20 coroutine (`rt::Task<T>`, i.e. `asio::awaitable<T>`). Every task
// started through this header runs on a strand, so the coroutine never runs on two
// threads at once and cancellation (deadlines, TaskSet aborts) is delivered on the
// task's own strand, as Asio requires.
//
// Cancellation: when a task is aborted or its deadline passes, the rt primitives it is
// waiting in (channels, Notify, AsyncMutex, sleep, blocking) end by throwing
// `std::system_error(asio::error::operation_aborted)`, the same exception Asio's own
// `use_awaitable` operations throw; Asio I/O awaited with `rt::kAsTuple`
// (rt/socket_io.hpp) returns that error code instead.
// Once a task has been cancelled, every later rt wait in it fails the same way at once,
// so a task that ignores one error still unwinds at its next wait.
//
// Compiler hazard (g++ 12): a temporary closure with captures that have destructors, or a
// brace-initialised aggregate temporary (`Cfg{...}`, `{a, b}` for a struct parameter), in
// the same full-expression as a co_await is destroyed twice. Bind such a value to a named
// variable in its own statement and pass it with std::move. Temporaries of classes with
// constructors (std::string, std::vector, most types) are not affected.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

// ---- cancellation ------------------------------------------------------------------

// The exception an aborted wait ends with.
[[noreturn]] void throw_aborted();
// Throws the abort exception when the calling task has been cancelled: for a task that
// went on past a wait cut off from its cancellation (blocking_to_end) and must not go
// further.
Task<void> abort_if_cancelled();
// True when `e` is the abort exception (Asio's operation_aborted as a system_error).
bool is_aborted(std::exception_ptr e);
// Text of an exception for a one-line report ("unknown exception" for non-std types).
std::string exception_text(std::exception_ptr e);

// Where the line of an exception that escaped a detached task goes ("task failed: TEXT"
// with its line end). Until a program sets a sink, the line is written to standard error
// on the failing task's own thread; a program whose lines go to a writer thread of their
// own sets one that queues it there, so that a stalled standard error holds up no loop.
// nullptr goes back to standard error.
using TaskFailureSink = void (*)(std::string_view line);
void set_task_failure_sink(TaskFailureSink sink) noexcept;

namespace detail {
// Reports an exception that escaped a detached task; aborts are silent.
void report_task_exception(std::exception_ptr e) noexcept;

// The executor a new task runs on: `ex` itself when it already is a strand, else a fresh
// strand over it.
Executor strand_for(const Executor& ex);
// A fresh strand over the io_context behind `ex` (not nested in `ex` when it is a strand).
Executor new_strand(const Executor& ex);
}  // namespace detail

// ---- spawning ----------------------------------------------------------------------

// Starts `task` detached on a strand of `ex` (or on `ex` itself when it is a strand, so
// tasks of one connection can share one). An exception that escapes the task is reported
// once through the task failure sink (aborts are silent); it never ends the process.
inline void spawn(const Executor& ex, Task<void> task) {
    asio::co_spawn(detail::strand_for(ex), std::move(task),
                   [](std::exception_ptr e) { detail::report_task_exception(e); });
}

// ---- runtimes ----------------------------------------------------------------------

namespace detail {
// Blocks the calling (non-runtime) thread until `task` has run to its end on `ex`;
// returns its value or rethrows its exception.
template <class T>
T wait_for_task(const Executor& ex, Task<T> task, const std::function<void()>& drive);
}  // namespace detail

// True when `a` and `b` run on the same io_context (for a loop: the same thread).
bool same_context(const Executor& a, const Executor& b);

// The multi-threaded runtime: `threads` loops (0 = one per hardware thread), each an
// io_context run by a thread of its own, started by the constructor. The destructor stops
// every loop, joins the threads and destroys every task still pending.
class Runtime {
public:
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The next loop in turn: separate calls spread new tasks over the threads.
    Executor executor();
    // The first loop's context (for code that needs an io_context of the runtime).
    asio::io_context& context() { return *loops_.front(); }
    // A strand on the next loop, for work that must not run concurrently.
    Strand make_strand() { return asio::make_strand(executor()); }
    std::size_t thread_count() const { return loops_.size(); }

    // Runs `task` on the runtime and blocks the calling thread (which must not be one of
    // the runtime's) until it ends; returns its value or rethrows its exception.
    template <class T>
    T block_on(Task<T> task) {
        return detail::wait_for_task<T>(executor(), std::move(task), nullptr);
    }

    // Stops the threads without waiting; pending tasks stay suspended until destruction.
    void stop();

private:
    // An io_context whose services can be shut down before any loop is destroyed: a
    // pending task of one loop may own a socket or timer of another.
    struct Loop : asio::io_context {
        Loop() : asio::io_context(1) {}
        using asio::execution_context::shutdown;
    };

    void stop_and_join();

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// A single-threaded runtime driven by whichever thread calls run() or block_on(), e.g.
// a dedicated OS thread. Channels and other rt primitives work across it and Runtime.
class LocalRuntime {
public:
    LocalRuntime();
    ~LocalRuntime();
    LocalRuntime(const LocalRuntime&) = delete;
    LocalRuntime& operator=(const LocalRuntime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Runs tasks on the calling thread until stop() is called or no work is left.
    void run();
    // Asks run()/block_on() to return; safe from any thread.
    void stop() { ctx_.stop(); }

    // Runs `task` on the calling thread until it ends; returns its value or rethrows.
    template <class T>
    T block_on(Task<T> task) {
        auto work = asio::make_work_guard(ctx_);
        if (ctx_.stopped()) ctx_.restart();
        return detail::wait_for_task<T>(executor(), std::move(task), [this] { ctx_.run_one(); });
    }

private:
    asio::io_context ctx_{1};
};

// ---- implementation details --------------------------------------------------------

namespace detail {

template <class T>
struct TaskOutcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <class T>
Task<void> run_into(std::shared_ptr<TaskOutcome<T>> out, Task<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            auto v = co_await std::move(task);
            std::lock_guard lk(out->mu);
            out->value.emplace(std::move(v));
        }
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard lk(out->mu);
    out->error = error;
    out->done = true;
    out->cv.notify_all();
}

template <class T>
T wait_for_task(const Executor& ex, Task<T> task, const std::function<void()>& drive) {
    auto out = std::make_shared<TaskOutcome<T>>();
    asio::co_spawn(strand_for(ex), run_into<T>(out, std::move(task)), [](std::exception_ptr) {});
    std::unique_lock lk(out->mu);
    while (!out->done) {
        if (drive) {
            lk.unlock();
            drive();
            lk.lock();
        } else {
            out->cv.wait(lk);
        }
    }
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

}  // namespace detail
}  // namespace rt
