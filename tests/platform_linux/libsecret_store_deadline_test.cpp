// The credential store's time limit against a Secret Service that takes every call and never
// answers, on a session bus of the test's own: the call still returns by its limit, and the answer
// the service finally gives afterwards reaches libsecret harmlessly (ASan watches the call's
// state).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/libsecret_store.hpp"
#include "support/forked.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

using namespace std::chrono_literals;

// Owns the Secret Service's name and plays a keyring whose only item is locked: a lookup opens an
// unlock prompt that never completes, even when dismissed (as libsecret may find after it cancels
// one). Every other call is held unanswered until release() answers them (and every later one)
// with an error.
class SilentSecretService {
  public:
    explicit SilentSecretService(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_) return;
        g_dbus_connection_add_filter(connection_, &SilentSecretService::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;  // the primary owner
            g_variant_unref(reply);
        }
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    ~SilentSecretService() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        for (GDBusMessage* call : held_)
            g_object_unref(call);
    }

    [[nodiscard]] bool owned() const { return owned_; }
    // How many unlock prompts were opened.
    [[nodiscard]] std::size_t prompts() {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    [[nodiscard]] std::size_t calls() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Answers the held calls with an error, and every later one as it comes; how many were held.
    std::size_t release() {
        std::vector<GDBusMessage*> held;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held.swap(held_);
        }
        for (GDBusMessage* call : held)
            answer(call);
        return held.size();
    }

  private:
    // The answer this keyring gives at once, or null for a call it holds.
    static GVariant* scripted_answer(GDBusMessage* call) {
        const std::string member = g_dbus_message_get_member(call);
        if (member == "GetAll") return g_variant_new_parsed("({'Collections': <@ao []>},)");
        if (member == "OpenSession") {
            // Plain sessions only: libsecret asks for an encrypted one first.
            const gchar* algorithm = nullptr;
            g_variant_get_child(g_dbus_message_get_body(call), 0, "&s", &algorithm);
            if (g_strcmp0(algorithm, "plain") != 0) return nullptr;
            return g_variant_new_parsed("(<''>, objectpath '/org/freedesktop/secrets/session/1')");
        }
        if (member == "SearchItems")
            return g_variant_new_parsed(
                "(@ao [], [objectpath '/org/freedesktop/secrets/collection/login/1'])");
        if (member == "Unlock")
            return g_variant_new_parsed("(@ao [], objectpath '/org/freedesktop/secrets/prompt/1')");
        if (member == "Prompt" || member == "Dismiss") return g_variant_new("()");
        return nullptr;
    }

    void answer_with(GDBusMessage* call, GVariant* body) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(reply, body);
        g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(call);
    }

    void answer(GDBusMessage* call, const char* name = "org.freedesktop.DBus.Error.Failed") {
        GDBusMessage* error = g_dbus_message_new_method_error(call, name, "%s", "answered late");
        g_dbus_connection_send_message(connection_, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(error);
        g_object_unref(call);
    }

    // Runs on GDBus's worker thread for every message of the connection.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        auto* self = static_cast<SilentSecretService*>(data);
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        std::lock_guard lock(self->mutex_);
        ++self->seen_;
        // The filter must not send: a thread of its own answers.
        if (GVariant* body = scripted_answer(message)) {
            if (g_strcmp0(g_dbus_message_get_member(message), "Prompt") == 0) ++self->prompts_;
            std::thread([self, message, body] { self->answer_with(message, body); }).detach();
        } else if (g_strcmp0(g_dbus_message_get_member(message), "OpenSession") == 0) {
            std::thread([self, message] {
                self->answer(message, "org.freedesktop.DBus.Error.NotSupported");
            }).detach();
        } else if (self->released_) {
            std::thread([self, message] { self->answer(message); }).detach();
        } else {
            self->held_.push_back(message);
        }
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    bool owned_ = false;
    std::mutex mutex_;
    std::vector<GDBusMessage*> held_;
    std::size_t seen_ = 0;
    std::size_t prompts_ = 0;
    bool released_ = false;
};

TEST(LibsecretDeadline, ACallThatIsNeverAnsweredReturnsByItsLimitAndItsLateAnswerIsHarmless) {
    // A session bus of its own.
    auto bus = test_support::start_session_bus();
    const std::string address = bus->first_line();
    ASSERT_FALSE(address.empty());
    int rc = test_support::run_forked([&] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        SilentSecretService service(address);
        if (!service.owned()) return 2;
        {
            auto secrets = make_libsecret_store(1s);
            const auto start = std::chrono::steady_clock::now();
            auto read = secrets->read("com.yelt.desktop", "device_static_secret");
            const auto took = std::chrono::steady_clock::now() - start;
            if (read) return 3;
            if (read.error().kind != platform::SecretStoreError::Kind::Failed ||
                read.error().message != "the Secret Service did not answer in time") {
                std::fprintf(stderr, "read failed otherwise: %s\n", read.error().message.c_str());
                return 4;
            }
            // The limit plus at most 2 s.
            if (took > 3s) return 5;
            if (service.prompts() != 1) return 6;  // the lookup opened the prompt

            // The store asks nothing more this run: a second call fails at once, opening no
            // second prompt behind the first.
            const auto calls_before = service.calls();
            const auto again_start = std::chrono::steady_clock::now();
            auto again = secrets->write("com.yelt.desktop", "device_static_secret", "x");
            if (again || again.error().message != "the Secret Service did not answer in time")
                return 7;
            if (std::chrono::steady_clock::now() - again_start > 500ms) return 8;
            if (service.calls() != calls_before || service.prompts() != 1) return 9;

            // The late answers: libsecret goes on with what the abandoned call still waits for.
            service.release();
            auto quiet_since = std::chrono::steady_clock::now();
            auto seen = service.calls();
            while (std::chrono::steady_clock::now() - quiet_since < 500ms) {
                std::this_thread::sleep_for(20ms);
                if (service.calls() != seen) {
                    seen = service.calls();
                    quiet_since = std::chrono::steady_clock::now();
                }
            }
        }  // the store ends after the late completion
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace yelt::platform_linux
