#include "platform/linux/webkit_bridge.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/webkit_recovery.hpp"
#include "ui/bridge_protocol.hpp"

namespace yelt::platform {

namespace {

constexpr std::string_view kDroppedReply = "bridge: the command ended without an answer";

// The answer a command message awaits. A reply must be answered, and on the UI thread: one that
// is dropped unanswered (a command that lost its call, a shell that closed) answers with an error,
// at once on the UI thread and through the queue from any other.
class PendingReply {
  public:
    PendingReply(std::shared_ptr<GlibMainQueue> queue, WebKitScriptMessageReply* reply,
                 JSCContext* js)
        : queue_(std::move(queue)),
          reply_(webkit_script_message_reply_ref(reply)),
          js_(static_cast<JSCContext*>(g_object_ref(js))) {}
    PendingReply(PendingReply&& other) noexcept
        : queue_(other.queue_),
          reply_(std::exchange(other.reply_, nullptr)),
          js_(std::move(other.js_)) {}
    PendingReply& operator=(PendingReply&&) = delete;
    ~PendingReply() {
        if (!reply_) return;
        if (queue_->on_owner_thread()) {
            answer(ui::command_reply_error(kDroppedReply));
        } else {
            // Run or dropped, the job ends on the UI thread, where this answers.
            queue_->post([unanswered = PendingReply(std::move(*this))] {});
        }
    }

    // UI thread only; once.
    void answer(const std::string& text) {
        queue_->assert_owner_thread();
        if (!reply_) return;
        GObjectPtr<JSCValue> value(jsc_value_new_string(js_.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
        js_.reset();
    }

  private:
    std::shared_ptr<GlibMainQueue> queue_;
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> js_;
};

// Strips the bridge key from a message of the page's main frame; none for a message that lacks
// it or arrives while the view shows anything but the page's own origin.
std::optional<std::string_view> from_page(const ShellCore& core, std::string_view text) {
    core.assert_ui_thread();
    const std::string& key = core.bridge.key;
    if (key.empty() || !text.starts_with(key)) return std::nullopt;
    text.remove_prefix(key.size());
    const char* uri = core.view ? webkit_web_view_get_uri(core.view) : nullptr;
    std::string_view shown = uri ? uri : "";
    if (!shown.starts_with(kAppOrigin) || !shown.substr(kAppOrigin.size()).starts_with("/"))
        return std::nullopt;
    return text;
}

void dispatch(ShellCore& core, CommandCall& call) {
    if (core.bridge.invoke_handler && core.bridge.invoke_handler(call)) return;
    // Untaken: the call, and the answer in it, are still here.
    call.reply(std::unexpected(unknown_command_error(call.name)));
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    PendingReply pending(core.queue, reply, jsc_value_get_context(value));
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    auto body = from_page(core, text ? text.get() : "");
    if (!body) {
        // Another frame or origin: nothing of the program answers it.
        log::warn(kShellTarget, "dropped a command message from outside the page's main frame");
        pending.answer(ui::command_reply_error("bridge: not the page's own main frame"));
        return TRUE;
    }
    note_page_command(core);
    auto message = ui::read_bridge_message(*body);
    if (!message) {
        pending.answer(
            ui::command_reply_error("bridge: unreadable command message: " + message.error()));
        return TRUE;
    }
    auto answer = [queue = core.queue, pending = std::move(pending)](CommandResult result) mutable {
        std::string text =
            result ? ui::command_reply_ok(*result) : ui::command_reply_error(result.error());
        queue->post([pending = std::move(pending), text = std::move(text)]() mutable {
            pending.answer(text);
        });
    };
    CommandCall call{std::move(message->command), std::move(message->args), std::move(answer),
                     repeated_arg_key(std::move(message->repeated_arg))};
    if (core.bridge.open || (core.bridge.setup_free && core.bridge.setup_free(call.name))) {
        dispatch(core, call);
    } else {
        core.bridge.held.push_back(std::move(call));
    }
    return TRUE;
}

void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !core.window) return;
    GCharPtr text(jsc_value_to_string(value));
    auto body = from_page(core, text.get());
    if (!body) {
        log::warn(kShellTarget, "dropped a window request from outside the page's main frame");
        return;
    }
    auto request = ui::parse_window_request(*body);
    if (!request) return;
    // The press that asked for it is over by now on the page's side; the pointer's place stands in
    // for the press position.
    GdkDisplay* display = gtk_widget_get_display(core.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (request->op == ui::WindowRequest::Op::Move) {
        gtk_window_begin_move_drag(core.gtk_window(), 1, x, y, GDK_CURRENT_TIME);
    } else {
        gtk_window_begin_resize_drag(core.gtk_window(), static_cast<GdkWindowEdge>(request->edge),
                                     1, x, y, GDK_CURRENT_TIME);
    }
}

// The script that only the page's own main frame gets (top frame only, the page's origin only,
// before any script of the page runs): it prefixes the bridge key to every message the frame sends
// through its handlers. The wrapper sits on the handlers' prototype, which lives as long as the
// document (WebKit may hand the page new handler objects later), and the original method stays in
// the closure. Every other frame has a prototype of its own, without the key; one of another origin
// cannot reach this one.
std::string bridge_key_script(const std::string& key) {
    return fmt::format(
        "(() => {{"
        "  const key = '{3}';"
        "  const handlers = window.webkit && window.webkit.messageHandlers;"
        "  if (!handlers || window !== window.top || location.protocol !== '{0}:' ||"
        "      location.host !== 'localhost') return;"
        "  const handler = handlers['{1}'] || handlers['{2}'];"
        "  if (!handler) return;"
        "  const methods = Object.getPrototypeOf(handler);"
        "  const post = methods.postMessage;"
        "  Object.defineProperty(methods, 'postMessage', {{"
        "    value: function postMessage(message) {{ return post.call(this, key + message); }},"
        "    writable: false, configurable: false}});"
        "}})();",
        kAppScheme, ui::kCommandHandler, ui::kWindowHandler, key);
}

// The function that delivers every event, called with its arguments (see the protocol).
constexpr std::string_view kEventArgument = "event";
constexpr std::string_view kPayloadArgument = "payload";
constexpr std::string_view kEventDeliveryBody = "window.__yeltDeliverEvent(event, payload);";
static_assert(
    kEventDeliveryBody.substr(std::string_view("window.").size()).starts_with(ui::kDeliverEvent));

// A GVariant string holds UTF-8 only; bytes that are not become U+FFFD.
GVariant* utf8_variant(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return g_variant_new_string(text.c_str());
    return g_variant_new_take_string(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

class GtkUiDispatcher final : public UiDispatcher {
  public:
    explicit GtkUiDispatcher(std::weak_ptr<ShellCore> core) : core_(std::move(core)) {}

    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        auto core = core_.lock();
        if (!core || !core->alive) return std::unexpected(std::string(kWindowGone));
        // Only plain values cross to the UI thread.
        core->queue->post([core, event = std::string(event), payload = std::move(payload_json)] {
            if (!core->view) return;
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&builder, "{sv}", kEventArgument.data(), utf8_variant(event));
            g_variant_builder_add(&builder, "{sv}", kPayloadArgument.data(), utf8_variant(payload));
            // The call only reads the arguments and never takes the floating reference: unowned,
            // every event's payload would stay in the heap for good.
            GVariantPtr arguments(g_variant_ref_sink(g_variant_builder_end(&builder)));
            webkit_web_view_call_async_javascript_function(
                core->view, kEventDeliveryBody.data(),
                static_cast<gssize>(kEventDeliveryBody.size()), arguments.get(), nullptr, nullptr,
                nullptr, nullptr, nullptr);
        });
        return {};
    }

    double device_pixel_ratio() const override {
        auto core = core_.lock();
        return core ? core->scale_factor.load() : 1.0;
    }

  private:
    std::weak_ptr<ShellCore> core_;
};

}  // namespace

std::string new_bridge_key() {
    return fmt::format("{:02x}", fmt::join(crypto::random_bytes(16), ""));
}

void install_bridge(ShellCore& core, WebKitUserContentManager* content) {
    core.assert_ui_thread();
    std::string command_handler(ui::kCommandHandler);
    std::string window_handler(ui::kWindowHandler);
    // Signals first, then the handlers, so that no message arrives unheard.
    g_signal_connect(content, ("script-message-with-reply-received::" + command_handler).c_str(),
                     G_CALLBACK(on_command_message), &core);
    g_signal_connect(content, ("script-message-received::" + window_handler).c_str(),
                     G_CALLBACK(on_window_message), &core);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, command_handler.c_str(), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, window_handler.c_str());
    std::string origin_pattern = fmt::format("{}/*", kAppOrigin);
    const char* allowed[] = {origin_pattern.c_str(), nullptr};
    std::string key_script = bridge_key_script(core.bridge.key);
    WebKitUserScript* script =
        webkit_user_script_new(key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void open_bridge(ShellCore& core) {
    core.assert_ui_thread();
    core.bridge.open = true;
    auto held = std::exchange(core.bridge.held, {});
    for (auto& call : held)
        dispatch(core, call);
}

void drop_held_calls(ShellCore& core) {
    core.assert_ui_thread();
    auto held = std::exchange(core.bridge.held, {});
}

std::shared_ptr<UiDispatcher> make_ui_dispatcher(std::weak_ptr<ShellCore> core) {
    return std::make_shared<GtkUiDispatcher>(std::move(core));
}

}  // namespace yelt::platform
