#include "platform/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace yelt::platform_linux {
namespace {

using platform::SecretStoreError;

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

const SecretSchema* schema() {
    static const SecretSchema kSchema = {"com.yelt.desktop.Secret",
                                         SECRET_SCHEMA_NONE,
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

struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner() {
        if (error) g_error_free(error);
    }
    [[nodiscard]] std::string message() const {
        return error && error->message ? error->message : "unknown error";
    }
};

// One asynchronous libsecret call run to its end on a private main context, cancelled when the
// time limit passes.
using Deadline = std::chrono::steady_clock::time_point;

std::chrono::milliseconds remaining(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

class Call {
  public:
    explicit Call(Deadline deadline)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(remaining(deadline).count()));
        g_source_set_callback(timer_, &Call::on_timeout, this, nullptr);
        g_source_attach(timer_, context_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        if (result_) g_object_unref(result_);
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }
    static void on_done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Call*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }
    // The finished call's result.
    GAsyncResult* wait() {
        while (!result_)
            g_main_context_iteration(context_, TRUE);
        return result_;
    }
    [[nodiscard]] SecretStoreError failure(const ErrorOwner& error) const {
        if (timed_out_)
            return {SecretStoreError::Kind::Failed, "the Secret Service did not answer in time"};
        return {SecretStoreError::Kind::Failed, error.message()};
    }

  private:
    static gboolean on_timeout(gpointer self) {
        auto* call = static_cast<Call*>(self);
        call->timed_out_ = true;
        g_cancellable_cancel(call->cancellable_);
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
    bool timed_out_ = false;
};

SecretStoreError locked_collection() {
    return {SecretStoreError::Kind::Failed, "the Secret Service's default collection is locked"};
}

class LibsecretStore final : public platform::SecretStore {
  public:
    explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

    std::expected<std::optional<std::string>, SecretStoreError> read(
        std::string_view service, std::string_view account) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        std::string s(service), a(account);
        Call call(deadline);
        secret_password_lookup(schema(), call.cancellable(), &Call::on_done, &call, "service",
                               s.c_str(), "account", a.c_str(), nullptr);
        ErrorOwner error;
        gchar* secret = secret_password_lookup_finish(call.wait(), &error.error);
        if (error.error) return std::unexpected(call.failure(error));
        if (secret) {
            std::string out(secret);
            secret_password_free(secret);
            return out;
        }
        // A locked collection hides its items, so finding nothing there proves nothing.
        if (auto unknown = check_unlocked(deadline)) return std::unexpected(*unknown);
        return std::nullopt;
    }

    std::expected<void, SecretStoreError> write(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        std::string s(service), a(account), value(secret);
        std::string label = fmt::format("{} {}", s, a);
        Call call(deadline);
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                              call.cancellable(), &Call::on_done, &call, "service", s.c_str(),
                              "account", a.c_str(), nullptr);
        ErrorOwner error;
        gboolean stored = secret_password_store_finish(call.wait(), &error.error);
        std::fill(value.begin(), value.end(), '\0');
        if (!stored) return std::unexpected(call.failure(error));
        return {};
    }

    std::expected<bool, SecretStoreError> remove(std::string_view service,
                                                 std::string_view account) override {
        const Deadline deadline = std::chrono::steady_clock::now() + limit_;
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        std::string s(service), a(account);
        Call call(deadline);
        secret_password_clear(schema(), call.cancellable(), &Call::on_done, &call, "service",
                              s.c_str(), "account", a.c_str(), nullptr);
        ErrorOwner error;
        gboolean removed = secret_password_clear_finish(call.wait(), &error.error);
        if (error.error) return std::unexpected(call.failure(error));
        if (!removed) {
            if (auto unknown = check_unlocked(deadline)) return std::unexpected(*unknown);
        }
        return removed != FALSE;
    }

  private:
    // Without a session bus, or with nobody owning the Secret Service's name and nobody the bus
    // can start on demand, there is no store to ask. A service the bus can start counts as
    // present: the first call starts it.
    std::optional<SecretStoreError> check_present(Deadline deadline) const {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || !*address)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
        ErrorOwner error;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
        if (!bus)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    fmt::format("no D-Bus session bus: {}", error.message())};
        auto ask = [&](const char* method, GVariant* args, const GVariantType* type) {
            return g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                method, args, type, G_DBUS_CALL_FLAGS_NONE,
                static_cast<gint>(remaining(deadline).count()), nullptr, &error.error);
        };
        GVariant* reply =
            ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"));
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            reply = nullptr;
            if (!owned) reply = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
        }
        g_object_unref(bus);
        if (owned) return std::nullopt;
        if (!reply)
            return SecretStoreError{SecretStoreError::Kind::Failed,
                                    fmt::format("session bus failed: {}", error.message())};
        bool activatable = false;
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (g_variant_iter_next(names, "&s", &name))
            activatable = activatable || std::string_view(name) == kSecretServiceName;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        if (!activatable)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no Secret Service on the session bus"};
        return std::nullopt;
    }

    // Failed when the default collection, where entries are written, is locked.
    std::optional<SecretStoreError> check_unlocked(Deadline deadline) const {
        Call call(deadline);
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    call.cancellable(), &Call::on_done, &call);
        ErrorOwner error;
        SecretCollection* collection =
            secret_collection_for_alias_finish(call.wait(), &error.error);
        if (error.error) return call.failure(error);
        if (!collection) return std::nullopt;  // no default collection: nothing was written
        const bool locked = secret_collection_get_locked(collection) != FALSE;
        g_object_unref(collection);
        if (locked) return locked_collection();
        return std::nullopt;
    }

    std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<platform::SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
    return std::make_unique<LibsecretStore>(limit);
}

}  // namespace yelt::platform_linux
