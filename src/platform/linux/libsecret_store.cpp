#include "platform/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/glib_ptr.hpp"

namespace yelt::platform_linux {
namespace {

using platform::GCharPtr;
using platform::GErrorPtr;
using platform::GObjectPtr;
using platform::GVariantPtr;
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
        result_.reset();
        cancellable_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    [[nodiscard]] GCancellable* cancellable() const { return cancellable_.get(); }
    static void on_done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Call*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }
    // The finished call's result.
    GAsyncResult* wait() {
        while (!result_)
            g_main_context_iteration(context_, TRUE);
        return result_.get();
    }
    [[nodiscard]] SecretStoreError failure(const GErrorPtr& error) const {
        if (timed_out_)
            return {SecretStoreError::Kind::Failed, "the Secret Service did not answer in time"};
        return {SecretStoreError::Kind::Failed, error.message()};
    }

  private:
    static gboolean on_timeout(gpointer self) {
        auto* call = static_cast<Call*>(self);
        call->timed_out_ = true;
        g_cancellable_cancel(call->cancellable());
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GObjectPtr<GCancellable> cancellable_;
    GSource* timer_ = nullptr;
    GObjectPtr<GAsyncResult> result_;
    bool timed_out_ = false;
};

SecretStoreError locked_collection() {
    return {SecretStoreError::Kind::Failed, "the Secret Service's default collection is locked"};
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
        GErrorPtr error;
        gchar* secret = secret_password_lookup_finish(call.wait(), error.out());
        if (error) return std::unexpected(call.failure(error));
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
        if (auto absent = check_present(deadline)) return std::unexpected(*absent);
        std::string s(service), a(account), value(secret);
        std::string label = fmt::format("{} {}", s, a);
        Call call(deadline);
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                              call.cancellable(), &Call::on_done, &call, "service", s.c_str(),
                              "account", a.c_str(), nullptr);
        GErrorPtr error;
        gboolean stored = secret_password_store_finish(call.wait(), error.out());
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
        GErrorPtr error;
        gboolean removed = secret_password_clear_finish(call.wait(), error.out());
        if (error) return std::unexpected(call.failure(error));
        if (!removed) {
            if (auto unknown = check_default_collection(deadline)) return std::unexpected(*unknown);
        }
        return removed != FALSE;
    }

  private:
    // Without a session bus, or with nobody owning the Secret Service's name and nobody the bus
    // can start on demand, there is no store to ask. A service the bus can start counts as
    // present: the first call starts it.
    std::optional<SecretStoreError> check_present(Deadline deadline) const {
        if (!session_bus_address())
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and "
                                    "there is no $XDG_RUNTIME_DIR/bus)"};
        GErrorPtr error;
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    fmt::format("no D-Bus session bus: {}", error.message())};
        auto ask = [&](const char* method, GVariant* args, const GVariantType* type) {
            return GVariantPtr(g_dbus_connection_call_sync(
                bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                method, args, type, G_DBUS_CALL_FLAGS_NONE,
                static_cast<gint>(remaining(deadline).count()), nullptr, error.out()));
        };
        GVariantPtr owner =
            ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"));
        if (!owner)
            return SecretStoreError{SecretStoreError::Kind::Failed,
                                    fmt::format("session bus failed: {}", error.message())};
        gboolean owned = FALSE;
        g_variant_get(owner.get(), "(b)", &owned);
        if (owned) return std::nullopt;

        GVariantPtr activatable = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
        if (!activatable)
            return SecretStoreError{SecretStoreError::Kind::Failed,
                                    fmt::format("session bus failed: {}", error.message())};
        GVariantPtr names(g_variant_get_child_value(activatable.get(), 0));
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
    // stored, and an entry may sit in another collection), or when it is locked.
    std::optional<SecretStoreError> check_default_collection(Deadline deadline) const {
        Call call(deadline);
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    call.cancellable(), &Call::on_done, &call);
        GErrorPtr error;
        GObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_finish(call.wait(), error.out()));
        if (error) return call.failure(error);
        if (!collection) return no_default_collection();
        if (secret_collection_get_locked(collection.get()) != FALSE) return locked_collection();
        return std::nullopt;
    }

    std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<platform::SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
    return std::make_unique<LibsecretStore>(limit);
}

}  // namespace yelt::platform_linux
