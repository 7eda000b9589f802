#include "platform/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/glib_main_queue.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace yelt::platform_linux {
namespace {

using platform::GCharPtr;
using platform::GErrorPtr;
using platform::GObjectPtr;
using platform::GObjectUnref;
using platform::GVariantPtr;
using platform::SecretStoreError;
using LateAnswer = platform::SecretStore::LateAnswer;

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Entries are found by their service and account alone. gnome-keyring does not match the
// schema's name against the items of a collection that has been locked since it was loaded (a
// login that did not unlock it), so a search that includes the name finds nothing there and
// never offers the unlock prompt: the entry would stay out of reach at every start.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {"com.yelt.desktop.Secret",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

// Every libsecret call runs on the store's own thread, in a GLib main context that this thread
// iterates for the store's whole life; a caller waits for its call with a deadline and may walk
// away from it. libsecret does not always end a call: one whose unlock prompt was cancelled may
// never call back, and a stopped Secret Service never answers. Cancelling a prompt is no way out
// either, as gnome-keyring may abort when a client gives its prompt up. So a call that may prompt
// (lookup, store, clear) is never cancelled: at the deadline its waiter leaves, the prompt stays
// with the user, and the call's state lives on, shared with the completion callback, until
// libsecret lets go of it. Calls that cannot prompt (the bus queries, the collection look-up) are
// cancelled at the deadline as well. When such a call completes after its waiter left (the user
// answered the prompt late), the store takes calls again.
using Deadline = std::chrono::steady_clock::time_point;

constexpr std::string_view kNoAnswer = "the Secret Service did not answer in time";

SecretStoreError no_answer() {
    return {SecretStoreError::Kind::Failed, std::string(kNoAnswer)};
}

std::chrono::milliseconds remaining(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// The thread that starts every libsecret call and delivers every completion, late ones included.
class KeyringThread {
  public:
    KeyringThread() {
        std::promise<std::shared_ptr<platform::GlibMainQueue>> started;
        auto queue = started.get_future();
        thread_ = std::thread([this, &started] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop_ = g_main_loop_new(context, FALSE);
            started.set_value(platform::GlibMainQueue::create(context));
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        queue_ = queue.get();
    }
    KeyringThread(const KeyringThread&) = delete;
    KeyringThread& operator=(const KeyringThread&) = delete;
    ~KeyringThread() {
        // Calls still open end unfinished; their states stay with libsecret.
        queue_->post([queue = queue_, loop = loop_] {
            queue->close();
            g_main_loop_quit(loop);
        });
        thread_.join();
    }

    void post(platform::GlibMainQueue::Job job) { queue_->post(std::move(job)); }

  private:
    std::shared_ptr<platform::GlibMainQueue> queue_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// One call's state, shared by its waiter and libsecret's completion callback.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
  public:
    enum class AtDeadline : std::uint8_t { Cancel, LeaveRunning };

    explicit PendingCall(AtDeadline at_deadline)
        : at_deadline_(at_deadline), cancellable_(g_cancellable_new()) {}

    [[nodiscard]] GCancellable* cancellable() const { return cancellable_.get(); }
    // The callback and its data for one asynchronous call; the data holds this state until the
    // callback has run.
    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingCall>> self(
            static_cast<std::shared_ptr<PendingCall>*>(data));
        std::function<void()> late;
        {
            std::lock_guard lock((*self)->mutex_);
            (*self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
            late = std::move((*self)->late_);
        }
        (*self)->finished_.notify_all();
        if (late) late();
    }
    [[nodiscard]] gpointer callback_data() {
        return new std::shared_ptr<PendingCall>(shared_from_this());
    }

    [[nodiscard]] bool leaves_running() const { return at_deadline_ == AtDeadline::LeaveRunning; }

    // For a call nobody waits for: `late` runs on the keyring thread when it completes. Set before
    // the call starts.
    void leave(std::function<void()> late) {
        std::lock_guard lock(mutex_);
        late_ = std::move(late);
    }

    // The finished call's result; null when the deadline came first (the call is then cancelled
    // when it cannot prompt, and left to run otherwise). At the deadline `abandon` runs before the
    // call can complete, and `late` runs on the keyring thread should a call left running complete
    // after all.
    GAsyncResult* wait(Deadline deadline, KeyringThread& thread,
                       const std::function<void()>& abandon, std::function<void()> late) {
        std::unique_lock lock(mutex_);
        if (finished_.wait_until(lock, deadline, [this] { return result_ != nullptr; }))
            return result_.get();
        abandon();
        if (at_deadline_ == AtDeadline::Cancel) {
            thread.post([call = shared_from_this()] { g_cancellable_cancel(call->cancellable()); });
        } else {
            late_ = std::move(late);
        }
        return nullptr;
    }

  private:
    const AtDeadline at_deadline_;
    platform::GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    platform::GObjectPtr<GAsyncResult> result_;  // set on the keyring thread
    std::function<void()> late_;                 // set once the waiter has left
};

SecretStoreError locked_collection() {
    return {SecretStoreError::Kind::Locked, "the Secret Service's default collection is locked"};
}

SecretStoreError no_default_collection() {
    return {SecretStoreError::Kind::Failed, "the Secret Service has no default collection"};
}

// The session bus's address as GLib finds it for every program of the session: the variable,
// else the socket at $XDG_RUNTIME_DIR/bus, where systemd puts it. GLib's last resort, starting a
// bus of its own through dbus-launch, is left out: a bus made for one lookup holds no keyring.
std::optional<std::string> session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return std::string(address);
    GCharPtr socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
    if (!g_file_test(socket.get(), G_FILE_TEST_EXISTS)) return std::nullopt;
    GCharPtr escaped(g_dbus_address_escape_value(socket.get()));
    return fmt::format("unix:path={}", escaped.get());
}

using AtDeadline = PendingCall::AtDeadline;
using UnlockOffer = platform::SecretStore::UnlockOffer;

// How the Secret Service announces a collection that changed, its Locked property among others:
// the collection's PropertiesChanged, or the service's CollectionChanged alone (gnome-keyring
// sends only the latter for a collection that has stayed locked since the keyring started).
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

class LibsecretStore final : public platform::SecretStore {
  public:
    explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;
    ~LibsecretStore() override {
        // The subscriptions' callback names this store: they go, on the keyring thread, before
        // the thread ends.
        std::lock_guard lock(thread_mutex_);
        if (thread_ && watching_.load()) {
            thread_->post([this] {
                for (guint id : watch_ids_)
                    if (id != 0) g_dbus_connection_signal_unsubscribe(watch_bus_.get(), id);
                watch_bus_.reset();
            });
        }
    }

    std::expected<std::optional<std::string>, SecretStoreError> read(
        std::string_view service, std::string_view account) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        std::unique_lock one_at_a_time(may_prompt_, deadline);
        if (!one_at_a_time.owns_lock()) return std::unexpected(no_answer());
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        auto call = std::make_shared<PendingCall>(AtDeadline::LeaveRunning);
        GAsyncResult* done =
            run(call, deadline, [call, s = std::string(service), a = std::string(account)] {
                secret_password_lookup(schema(), call->cancellable(), &PendingCall::on_done,
                                       call->callback_data(), "service", s.c_str(), "account",
                                       a.c_str(), nullptr);
            });
        if (!done) return std::unexpected(no_answer());
        GErrorPtr error;
        gchar* secret = secret_password_lookup_finish(done, error.out());
        if (error) return std::unexpected(failure(error));
        if (secret) {
            std::string out(secret);
            secret_password_free(secret);
            return out;
        }
        // A locked collection hides its items, so finding nothing there proves nothing.
        if (auto unknown = check_default_collection(deadline)) return std::unexpected(*unknown);
        return std::nullopt;
    }

    std::expected<void, SecretStoreError> write(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        std::unique_lock one_at_a_time(may_prompt_, deadline);
        if (!one_at_a_time.owns_lock()) return std::unexpected(no_answer());
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        auto call = std::make_shared<PendingCall>(AtDeadline::LeaveRunning);
        // The job owns its copy of the secret and wipes it once libsecret has taken its own.
        GAsyncResult* done =
            run(call, deadline,
                [call, s = std::string(service), a = std::string(account),
                 value = std::string(secret)]() mutable {
                    std::string label = fmt::format("{} {}", s, a);
                    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value.c_str(), call->cancellable(), &PendingCall::on_done,
                                          call->callback_data(), "service", s.c_str(), "account",
                                          a.c_str(), nullptr);
                    std::fill(value.begin(), value.end(), '\0');
                });
        if (!done) return std::unexpected(no_answer());
        GErrorPtr error;
        if (!secret_password_store_finish(done, error.out()))
            return std::unexpected(failure(error));
        return {};
    }

    std::expected<bool, SecretStoreError> remove(std::string_view service,
                                                 std::string_view account) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        std::unique_lock one_at_a_time(may_prompt_, deadline);
        if (!one_at_a_time.owns_lock()) return std::unexpected(no_answer());
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        auto call = std::make_shared<PendingCall>(AtDeadline::LeaveRunning);
        GAsyncResult* done =
            run(call, deadline, [call, s = std::string(service), a = std::string(account)] {
                secret_password_clear(schema(), call->cancellable(), &PendingCall::on_done,
                                      call->callback_data(), "service", s.c_str(), "account",
                                      a.c_str(), nullptr);
            });
        if (!done) return std::unexpected(no_answer());
        GErrorPtr error;
        gboolean removed = secret_password_clear_finish(done, error.out());
        if (error) return std::unexpected(failure(error));
        if (!removed) {
            if (auto unknown = check_default_collection(deadline)) return std::unexpected(*unknown);
        }
        return removed != FALSE;
    }

    // Asks nothing of the user, so it asks even while a prompt of the store's is open: the
    // collection may have been unlocked elsewhere since. Once it is, that prompt no longer holds
    // the store back; it stays for the user to close.
    std::expected<void, SecretStoreError> check_unlocked() override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        if (auto absent = check_present(deadline, WhilePromptOpen::Ask))
            return std::unexpected(*absent);
        if (auto unknown = check_default_collection(deadline)) return std::unexpected(*unknown);
        waiting_on_user_.store(false);
        return {};
    }

    // The prompt is never waited for: it is left with the user from the start, as a call that ran
    // out of time leaves its own, and its answer comes as a late one.
    std::expected<UnlockOffer, SecretStoreError> offer_unlock() override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        std::unique_lock one_at_a_time(may_prompt_, deadline);
        if (!one_at_a_time.owns_lock()) return std::unexpected(no_answer());
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        auto collection = default_collection(deadline);
        if (!collection) return std::unexpected(collection.error());
        if (secret_collection_get_locked(collection->get()) == FALSE)
            return UnlockOffer::AlreadyUnlocked;
        auto call = std::make_shared<PendingCall>(AtDeadline::LeaveRunning);
        call->leave([this] { answered_late(); });
        waiting_on_user_.store(true);
        thread().post([call, locked = std::move(*collection)] {
            GList* objects = g_list_append(nullptr, locked.get());
            secret_service_unlock(secret_collection_get_service(locked.get()), objects,
                                  call->cancellable(), &PendingCall::on_done,
                                  call->callback_data());
            g_list_free(objects);
        });
        return UnlockOffer::PromptOpen;
    }

    void on_late_answer(std::function<void(LateAnswer)> listener) override {
        std::lock_guard lock(listener_mutex_);
        listener_ = std::move(listener);
    }

  private:
    static SecretStoreError failure(const GErrorPtr& error) {
        return {SecretStoreError::Kind::Failed, error.message()};
    }

    KeyringThread& thread() {
        // Made at the first call rather than with the store: a process may fork between the two.
        std::lock_guard lock(thread_mutex_);
        if (!thread_) thread_ = std::make_unique<KeyringThread>();
        return *thread_;
    }

    // Starts `start` on the keyring thread and waits for `call` to finish; null at the deadline.
    // A call left running past its deadline may hold an unlock prompt open: until it completes,
    // the store answers every call at once with the same failure, so that no second prompt is
    // opened behind the first and no caller waits on it. A question that cannot prompt and still
    // ran out of time finds a store that does not answer at all: it is not asked again this run.
    GAsyncResult* run(const std::shared_ptr<PendingCall>& call, Deadline deadline,
                      platform::GlibMainQueue::Job start) {
        const bool may_prompt = call->leaves_running();
        if ((may_prompt && waiting_on_user_.load()) || stalled_.load()) return nullptr;
        KeyringThread& keyring = thread();
        keyring.post(std::move(start));
        auto abandon = [this, may_prompt] {
            if (!may_prompt) {
                stalled_.store(true);
                return;
            }
            waiting_on_user_.store(true);
            found_locked();
        };
        return call->wait(deadline, keyring, abandon, [this] { answered_late(); });
    }

    // On the keyring thread: the call left running has completed. Whether the user unlocked the
    // collection or dismissed the prompt, the store is asked (without prompting) before it takes
    // calls again.
    void answered_late() {
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    nullptr, &LibsecretStore::late_answer_checked, this);
    }

    // The keyring thread ends before the store, and runs no callback after it has ended, so
    // `data` is still the store.
    static void late_answer_checked(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<LibsecretStore*>(data);
        const bool unlocked = unlocked_collection(result);
        self->waiting_on_user_.store(false);
        self->tell(unlocked ? LateAnswer::Unlocked : LateAnswer::StillLocked);
    }

    static bool unlocked_collection(GAsyncResult* result) {
        GErrorPtr error;
        GObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_finish(result, error.out()));
        return collection && secret_collection_get_locked(collection.get()) == FALSE;
    }

    // On the keyring thread. An unlock is told once for each time the collection was found
    // locked, however many announcements and answers report it.
    void tell(LateAnswer answer) {
        if (answer == LateAnswer::Unlocked) {
            if (!seen_locked_.exchange(false)) return;
        } else {
            seen_locked_.store(true);
        }
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_(answer);
    }

    // The collection was found locked: from now on the store listens for the Secret Service's
    // announcements, so that an unlock from another program is heard when it happens rather than
    // at the next call.
    void found_locked() {
        seen_locked_.store(true);
        if (watching_.exchange(true)) return;
        thread().post([this] {
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, &LibsecretStore::watch_bus_ready, this);
        });
    }

    static void watch_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<LibsecretStore*>(data);
        GErrorPtr error;
        self->watch_bus_.reset(g_bus_get_finish(result, error.out()));
        if (!self->watch_bus_) return;
        // Any sender: an announcement only makes the store look at its collection again.
        self->watch_ids_ = {
            g_dbus_connection_signal_subscribe(self->watch_bus_.get(), nullptr,
                                               kPropertiesInterface, "PropertiesChanged", nullptr,
                                               kCollectionInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                               &LibsecretStore::announced, self, nullptr),
            g_dbus_connection_signal_subscribe(
                self->watch_bus_.get(), nullptr, kServiceInterface, "CollectionChanged", nullptr,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LibsecretStore::announced, self, nullptr),
        };
        // An unlock between the look that found the collection locked and now.
        self->look_again();
    }

    static void announced(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer data) {
        static_cast<LibsecretStore*>(data)->look_again();
    }

    // On the keyring thread; asks without prompting.
    void look_again() {
        if (!seen_locked_.load()) return;
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    nullptr, &LibsecretStore::looked_again, this);
    }

    static void looked_again(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<LibsecretStore*>(data);
        if (!unlocked_collection(result)) return;
        // A prompt of the store's still open no longer holds it back: the user may close it.
        self->waiting_on_user_.store(false);
        self->tell(LateAnswer::Unlocked);
    }

    // A question to the bus itself (it never prompts), with the deadline as its D-Bus time-out.
    std::expected<GVariantPtr, SecretStoreError> ask_bus(
        const std::shared_ptr<GDBusConnection>& bus, const char* method, bool with_name,
        const GVariantType* type, Deadline deadline) {
        auto call = std::make_shared<PendingCall>(AtDeadline::Cancel);
        const auto timeout = static_cast<gint>(remaining(deadline).count());
        GAsyncResult* done = run(call, deadline, [call, bus, method, with_name, type, timeout] {
            g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", method,
                                   with_name ? g_variant_new("(s)", kSecretServiceName) : nullptr,
                                   type, G_DBUS_CALL_FLAGS_NONE, timeout, call->cancellable(),
                                   &PendingCall::on_done, call->callback_data());
        });
        if (!done) return std::unexpected(no_answer());
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_finish(bus.get(), done, error.out()));
        if (!reply)
            return std::unexpected(
                SecretStoreError{SecretStoreError::Kind::Failed,
                                 fmt::format("session bus failed: {}", error.message())});
        return reply;
    }

    // Without a session bus, or with nobody owning the Secret Service's name and nobody the bus
    // can start on demand, there is no store to ask. A service the bus can start counts as
    // present: the first call starts it.
    // Whether a question that cannot prompt is asked while a prompt of the store's is open.
    enum class WhilePromptOpen : std::uint8_t { Refuse, Ask };
    std::optional<SecretStoreError> check_present(
        Deadline deadline, WhilePromptOpen while_open = WhilePromptOpen::Refuse) {
        if (stalled_.load()) return no_answer();
        if (while_open == WhilePromptOpen::Refuse && waiting_on_user_.load()) return no_answer();
        if (!session_bus_address())
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and "
                                    "there is no $XDG_RUNTIME_DIR/bus)"};
        auto connect = std::make_shared<PendingCall>(AtDeadline::Cancel);
        GAsyncResult* connected = run(connect, deadline, [connect] {
            g_bus_get(G_BUS_TYPE_SESSION, connect->cancellable(), &PendingCall::on_done,
                      connect->callback_data());
        });
        if (!connected) return no_answer();
        GErrorPtr error;
        std::shared_ptr<GDBusConnection> bus(g_bus_get_finish(connected, error.out()),
                                             GObjectUnref());
        if (!bus)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    fmt::format("no D-Bus session bus: {}", error.message())};
        auto owner = ask_bus(bus, "NameHasOwner", true, G_VARIANT_TYPE("(b)"), deadline);
        if (!owner) return owner.error();
        gboolean owned = FALSE;
        g_variant_get(owner->get(), "(b)", &owned);
        if (owned) return std::nullopt;

        auto activatable =
            ask_bus(bus, "ListActivatableNames", false, G_VARIANT_TYPE("(as)"), deadline);
        if (!activatable) return activatable.error();
        GVariantPtr names(g_variant_get_child_value(activatable->get(), 0));
        const gsize count = g_variant_n_children(names.get());
        for (gsize i = 0; i < count; ++i) {
            const gchar* name = nullptr;
            g_variant_get_child(names.get(), i, "&s", &name);
            if (std::string_view(name) == kSecretServiceName) return std::nullopt;
        }
        return SecretStoreError{SecretStoreError::Kind::Absent,
                                "no Secret Service on the session bus"};
    }

    // Failed when there is no default collection, where entries are written (nothing can be
    // stored, and an entry may sit in another collection), or when it is locked. Asks without
    // unlocking, so it never prompts.
    std::optional<SecretStoreError> check_default_collection(Deadline deadline) {
        auto collection = default_collection(deadline);
        if (!collection) return collection.error();
        if (secret_collection_get_locked(collection->get()) != FALSE) return locked_collection();
        return std::nullopt;
    }

    // The default collection, looked up without unlocking it; whether it is locked is noted.
    std::expected<GObjectPtr<SecretCollection>, SecretStoreError> default_collection(
        Deadline deadline) {
        auto call = std::make_shared<PendingCall>(AtDeadline::Cancel);
        GAsyncResult* done = run(call, deadline, [call] {
            secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                        call->cancellable(), &PendingCall::on_done,
                                        call->callback_data());
        });
        if (!done) return std::unexpected(no_answer());
        GErrorPtr error;
        GObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_finish(done, error.out()));
        if (error) return std::unexpected(failure(error));
        if (!collection) return std::unexpected(no_default_collection());
        if (secret_collection_get_locked(collection.get()) != FALSE) {
            found_locked();
        } else {
            // Whoever asked knows now; nobody is told of it again.
            seen_locked_.store(false);
        }
        return collection;
    }

    const std::chrono::milliseconds limit_;
    // Held by every call that may prompt, so that at most one prompt is open at a time.
    std::timed_mutex may_prompt_;
    // A call that may have opened a prompt ran out of time and has not completed yet.
    std::atomic<bool> waiting_on_user_{false};
    // A call that cannot prompt ran out of time: the store does not answer.
    std::atomic<bool> stalled_{false};
    // The last look at the collection found it locked, and no unlock has been told since.
    std::atomic<bool> seen_locked_{false};
    // The announcements are listened for (set once); the bus and the subscription are the keyring
    // thread's.
    std::atomic<bool> watching_{false};
    GObjectPtr<GDBusConnection> watch_bus_;
    std::array<guint, 2> watch_ids_{};
    std::mutex listener_mutex_;
    std::function<void(LateAnswer)> listener_;
    std::mutex thread_mutex_;
    // Last, so that it ends first: the jobs and callbacks it runs name the store, and it runs none
    // once it has ended.
    std::unique_ptr<KeyringThread> thread_;
};

}  // namespace

std::unique_ptr<platform::SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
    return std::make_unique<LibsecretStore>(limit);
}

}  // namespace yelt::platform_linux
