#include "platform/linux/glib_main_queue.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace yelt::platform {

std::shared_ptr<GlibMainQueue> GlibMainQueue::create(GMainContext* context) {
    return std::shared_ptr<GlibMainQueue>(new GlibMainQueue(context));
}

GlibMainQueue::GlibMainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {}

GlibMainQueue::~GlibMainQueue() {
    g_main_context_unref(context_);
}

void GlibMainQueue::assert_owner_thread() const {
    if (on_owner_thread()) return;
    fmt::print(stderr, "fatal: a UI-thread-only operation ran on another thread\n");
    std::abort();
}

void GlibMainQueue::post(Job job) {
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // The source holds the queue until it has run, so the jobs are destroyed on the owner
    // thread even when they are dropped unrun.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source, &GlibMainQueue::drain, new std::shared_ptr<GlibMainQueue>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<GlibMainQueue>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean GlibMainQueue::drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<GlibMainQueue>*>(data);
    std::deque<Job> jobs;
    {
        std::scoped_lock lock(self.mutex_);
        jobs.swap(self.jobs_);
        self.drain_scheduled_ = false;
    }
    // A job may close the queue: the ones after it are then dropped.
    for (auto& job : jobs)
        if (!self.closed_) job();
    return G_SOURCE_REMOVE;
}

void GlibMainQueue::post_after(std::chrono::milliseconds delay, Job job) {
    struct Delayed {
        std::shared_ptr<GlibMainQueue> queue;
        Job job;
    };
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto* delayed = static_cast<Delayed*>(data);
            if (!delayed->queue->closed_) delayed->job();
            return G_SOURCE_REMOVE;
        },
        new Delayed{shared_from_this(), std::move(job)},
        [](gpointer data) { delete static_cast<Delayed*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

void GlibMainQueue::close() {
    assert_owner_thread();
    closed_ = true;
    std::deque<Job> dropped;
    std::scoped_lock lock(mutex_);
    dropped.swap(jobs_);
}

}  // namespace yelt::platform
