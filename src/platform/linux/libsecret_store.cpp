#include "platform/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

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
class Call {
  public:
    explicit Call(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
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

class LibsecretStore final : public platform::SecretStore {
  public:
    explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

    std::expected<std::optional<std::string>, SecretStoreError> read(
        std::string_view service, std::string_view account) override {
        if (auto absent = check_present()) return std::unexpected(*absent);
        std::string s(service), a(account);
        Call call(limit_);
        secret_password_lookup(schema(), call.cancellable(), &Call::on_done, &call, "service",
                               s.c_str(), "account", a.c_str(), nullptr);
        ErrorOwner error;
        gchar* secret = secret_password_lookup_finish(call.wait(), &error.error);
        if (error.error) return std::unexpected(call.failure(error));
        if (!secret) return std::nullopt;
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    std::expected<void, SecretStoreError> write(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
        if (auto absent = check_present()) return std::unexpected(*absent);
        std::string s(service), a(account), value(secret);
        std::string label = fmt::format("{} {}", s, a);
        Call call(limit_);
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
        if (auto absent = check_present()) return std::unexpected(*absent);
        std::string s(service), a(account);
        Call call(limit_);
        secret_password_clear(schema(), call.cancellable(), &Call::on_done, &call, "service",
                              s.c_str(), "account", a.c_str(), nullptr);
        ErrorOwner error;
        gboolean removed = secret_password_clear_finish(call.wait(), &error.error);
        if (error.error) return std::unexpected(call.failure(error));
        return removed != FALSE;
    }

  private:
    // Without a session bus, or with nobody owning the Secret Service's name, there is no store
    // to ask; asking anyway could start a locked keyring that waits on a prompt.
    std::optional<SecretStoreError> check_present() const {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || !*address)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
        ErrorOwner error;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
        if (!bus)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    fmt::format("no D-Bus session bus: {}", error.message())};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit_.count()), nullptr, &error.error);
        g_object_unref(bus);
        if (!reply)
            return SecretStoreError{SecretStoreError::Kind::Failed,
                                    fmt::format("session bus failed: {}", error.message())};
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned)
            return SecretStoreError{SecretStoreError::Kind::Absent,
                                    "no Secret Service on the session bus"};
        return std::nullopt;
    }

    std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<platform::SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
    return std::make_unique<LibsecretStore>(limit);
}

}  // namespace yelt::platform_linux
