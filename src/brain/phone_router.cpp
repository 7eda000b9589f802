/*
 * Drains the phone inbox one message at a time: route_device_message pulls each RouterMessage and
 * hands it to handle_message, which awaits a task start to its end, cancels the slot's running
 * task, or spawns a file reception that runs on while the loop moves on. A start that begin_task
 * refuses is answered with an error frame carrying the refusal text. A failed reception is logged
 * only when the session's lines allow it, and a saved file is announced to the UI as a page event.
 * One ReceptionSlots object is made per router and shared by every reception it spawns.
 */
#include "brain/phone_router.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "brain/agent_loop.hpp"
#include "brain/task_routing.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "link/reception_slots.hpp"
#include "link/session_lines.hpp"
#include "link/wire_frame.hpp"
#include "store/settings_store.hpp"

namespace yelt::brain {

namespace {

// The sender id for frames the PC originates: the store's device id when a store is attached, else
// the link's own id.
std::string pc_device_id(const TaskContext& context) {
    if (context.store) return store::store_device_id(*context.store);
    return context.link->own_device_id();
}

// The phone learns of a started task from the task's own frames; only a refusal is answered.
asio::awaitable<void> start_requested_task(TaskContext context, link::RouterMessage message,
                                           AutoRouter route) {
    TaskRequest request = read_start_request(message.frame.payload, message.device_id);
    auto begin = begin_task(context, std::move(request), std::move(route));
    auto begun = co_await std::move(begin);
    // A started task needs no answer here; only a refusal is sent back, under the request's task
    // id so the phone can match it to its request.
    if (begun) co_return;
    json::Object payload{{"code", kRefusalCode}, {"message", std::move(begun).error()}};
    auto refusal =
        link::new_wire_frame(pc_device_id(context), message.device_id, link::MsgKind::Error,
                             message.frame.task_id, json::Value(std::move(payload)));
    // The phone may have gone meanwhile.
    auto sent = co_await link::send_when_room(context.link, message.device_id, std::move(refusal));
    (void)sent;
}

asio::awaitable<void> receive_and_report(TaskContext context, std::string device_id,
                                         link::WireFrame offer,
                                         std::shared_ptr<link::ReceptionSlots> slots,
                                         link::ReceiveOptions options,
                                         std::shared_ptr<link::SessionLines> lines) {
    // Stays null without a desktop; otherwise an aliasing shared_ptr that points at the folders
    // member while sharing ownership of the whole desktop, so the folders stay alive for the
    // reception.
    std::shared_ptr<platform::KnownFolders> folders;
    if (context.desktop)
        folders =
            std::shared_ptr<platform::KnownFolders>(context.desktop, &context.desktop->folders);
    auto receiving = link::receive_file(context.link, device_id, std::move(offer),
                                        std::move(folders), std::move(slots), options);
    auto saved = co_await std::move(receiving);
    if (!saved) {
        // A phone decides how many offers fail: the lines share its session's budget.
        if (!lines || lines->take())
            log::warn(kBrainTarget,
                      fmt::format("file receive from {} failed: {}", device_id, saved.error()));
        co_return;
    }
    // Only a saved file is announced, and the emit result is discarded, so a UI failure never
    // turns a saved file into a failed reception.
    if (context.ui)
        (void)context.ui->emit_page_event(kFileReceivedEvent,
                                          file_received_payload(device_id, *saved));
}

// One message, handled to its end (a task start included); a file reception runs on its own.
asio::awaitable<void> handle_message(TaskContext context, link::RouterMessage message,
                                     AutoRouter route, std::shared_ptr<link::ReceptionSlots> slots,
                                     link::ReceiveOptions receive) {
    switch (message.frame.type) {
        case link::MsgKind::TaskRequest: {
            auto handling = start_requested_task(context, std::move(message), std::move(route));
            co_await std::move(handling);
            break;
        }
        // Cancels whatever task holds the slot, not only one this phone started; the false
        // returned when nothing runs or the task has finished is dropped.
        case link::MsgKind::TaskCancel:
            (void)cancel_running_task(*context.current_task);
            break;
        case link::MsgKind::FileOffer: {
            // Built before message.device_id is moved into the reception below, which would leave
            // it empty.
            std::string name = "file receive from " + message.device_id;
            auto reception =
                receive_and_report(context, std::move(message.device_id), std::move(message.frame),
                                   std::move(slots), std::move(receive), std::move(message.lines));
            // Spawned on this coroutine's executor and not awaited, so a long transfer does not
            // hold up the messages behind it.
            auto executor = co_await asio::this_coro::executor;
            async::spawn(executor, std::move(name), std::move(reception));
            break;
        }
        // Any other kind is logged by its wire name and dropped; the router keeps going.
        default:
            log::warn(kBrainTarget, fmt::format("inbound dispatcher: unhandled {}",
                                                link::kind_name(message.frame.type)));
            break;
    }
}

}  // namespace

TaskRequest read_start_request(const json::Value& payload, std::string origin) {
    TaskRequest request;
    // Set before the payload is read, so an absent or non-string target keeps "desktop".
    request.target = "desktop";
    if (const auto* v = payload.find("instruction"); v && v->as_string())
        request.instruction = *v->as_string();
    if (const auto* v = payload.find("target"); v && v->as_string())
        request.target = *v->as_string();
    // Only the PosInt JSON type counts; e.g. 5000000000 is clamped by the min to 4294967295, while
    // a value of any other type leaves max_steps at its default.
    if (const auto* v = payload.find("max_steps"); v && v->type() == json::Value::Type::PosInt) {
        request.max_steps = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*v->as_u64(), std::numeric_limits<std::uint32_t>::max()));
    }
    if (const auto* v = payload.find("autopilot"); v && v->as_bool())
        request.autopilot = *v->as_bool();
    request.origin = std::move(origin);
    return request;
}

std::string file_received_payload(std::string_view from, const std::filesystem::path& saved) {
    json::Value name;  // null when the path has no last component
    // e.g. a path ending in a separator such as "out/dir/" has no filename, so "name" is sent as
    // null while "path" is still filled.
    if (saved.has_filename()) name = text::to_valid_utf8(saved.filename().string());
    json::Object payload{
        {"from", from}, {"name", std::move(name)}, {"path", text::to_valid_utf8(saved.string())}};
    return json::to_string(json::Value(std::move(payload)));
}

asio::awaitable<void> route_device_message(TaskContext context, link::RouterReceiver inbox,
                                           RouterOptions options) {
    // An empty route in the options falls back to the model-based router, chosen once for the
    // whole loop.
    AutoRouter route = options.route ? std::move(options.route) : model_auto_router();
    auto slots = std::make_shared<link::ReceptionSlots>();
    for (;;) {
        // An empty result means the channel has closed, which ends the router.
        auto next = co_await inbox.receive();
        if (!next) co_return;
        // Kind and sender are copied before the message is moved into handle_message, so the catch
        // blocks below can still name them.
        const link::MsgKind kind = next->frame.type;
        const std::string device_id = next->device_id;
        // One message that fails must not end the router: phones could no longer start or cancel
        // tasks, and its queue would grow with every frame.
        try {
            auto handling =
                handle_message(context, std::move(*next), route, slots, options.receive);
            co_await std::move(handling);
        } catch (const std::exception& e) {
            log::error(kBrainTarget, fmt::format("phone message {} from {} failed: {}",
                                                 link::kind_name(kind), device_id, e.what()));
        } catch (...) {
            log::error(kBrainTarget,
                       fmt::format("phone message {} from {} failed: unknown exception",
                                   link::kind_name(kind), device_id));
        }
    }
}

}  // namespace yelt::brain
