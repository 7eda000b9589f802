#pragma once
// Work handed to the thread that iterates a GLib main context and carried out there, in the order
// it was posted. Any thread may post; call() waits for a value, with a limit:
//   auto queue = GlibMainQueue::create(nullptr);   // the default context; this thread owns it
//   queue->post([] { /* on the owner thread */ });
//   auto size = queue->call([] { return 42; }, 5s); // or CallFailure::TimedOut / ::Closed
// Once closed (on the owner thread) no job runs any more: queued and later jobs are destroyed on
// the owner thread unrun, and call() fails with Closed at once. No GTK is needed.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace yelt::platform {

enum class CallFailure {
    TimedOut,  // the owner thread did not get to the job in time; the job still runs later
    Closed,    // the queue is closed: the job never runs
};

class GlibMainQueue : public std::enable_shared_from_this<GlibMainQueue> {
  public:
    using Job = std::move_only_function<void()>;

    // Jobs run on the calling thread, which must be the one that iterates `context` (null: the
    // global default context).
    [[nodiscard]] static std::shared_ptr<GlibMainQueue> create(GMainContext* context);
    GlibMainQueue(const GlibMainQueue&) = delete;
    GlibMainQueue& operator=(const GlibMainQueue&) = delete;
    ~GlibMainQueue();

    [[nodiscard]] bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
    // Stops the program at a toolkit call made from another thread, where it would corrupt the
    // toolkit's state without a trace.
    void assert_owner_thread() const;

    // Runs `job` on the owner thread after every job posted before it, even when posted from
    // the owner thread itself (so a job posted by a job waits for the queue).
    void post(Job job);
    // Runs `job` on the owner thread once `delay` has passed, unless the queue is closed by then.
    void post_after(std::chrono::milliseconds delay, Job job);

    // Runs `fn` on the owner thread and returns its value: at once on the owner thread, else
    // blocking for at most `limit`.
    template <typename F, typename R = std::invoke_result_t<F&>>
    [[nodiscard]] std::expected<R, CallFailure> call(F fn, std::chrono::milliseconds limit) {
        if (closed()) return std::unexpected(CallFailure::Closed);
        if (on_owner_thread()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // The job holds the only reference: dropped unrun, it breaks the promise.
        post([promise = std::move(promise), fn = std::move(fn)]() mutable {
            promise->set_value(fn());
        });
        if (future.wait_for(limit) != std::future_status::ready)
            return std::unexpected(CallFailure::TimedOut);
        try {
            return future.get();
        } catch (const std::future_error&) {  // destroyed unrun: the queue was closed
            return std::unexpected(CallFailure::Closed);
        }
    }

    // Owner thread only: destroys the queued jobs unrun, and every later one once it arrives.
    void close();
    [[nodiscard]] bool closed() const { return closed_; }

  private:
    explicit GlibMainQueue(GMainContext* context);
    static gboolean drain(gpointer data);

    GMainContext* context_;  // our own reference
    const std::thread::id owner_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::deque<Job> jobs_;          // guarded by mutex_
    bool drain_scheduled_ = false;  // guarded by mutex_
};

}  // namespace yelt::platform
