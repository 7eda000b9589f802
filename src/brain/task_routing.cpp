/*
 * Decides where a task without a fixed target runs, and which connected devices a request names.
 * route_to_device reads the provider settings on the blocking pool, builds a provider, asks the
 * model one question and reads its reply as desktop or phone. model_auto_router hands that
 * decision to task start as a TargetKind. find_device_by_name consumes its span from the front, so
 * repeated calls visit each match once.
 */
#include "brain/task_routing.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/provider_settings.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "link/link_state.hpp"
#include "providers/make_provider.hpp"
#include "store/settings_store.hpp"

namespace yelt::brain {

namespace {

// Any of these in the lower-cased reply means this PC. The space keeps "pc" inside other words
// out, at the price of a reply of "PC" alone, which reads as the phone.
bool reply_means_desktop(std::string_view reply) {
    // Lower-casing first lets a reply of "Desktop." match "desktop". A reply of "phone" matches
    // none of the words, so it means the phone.
    const std::string lowered = text::to_lower(reply);
    for (std::string_view word : {"desktop", "computer", " pc"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

bool names_device(const DeviceChoice& candidate, std::string_view request_lower) {
    const std::string name = text::to_lower(text::trim(candidate.name));
    // The device type is compared exactly as stored against the already lower-cased request.
    if (name.size() >= 2 && request_lower.find(name) != std::string_view::npos) return true;
    return !candidate.device_type.empty() &&
           request_lower.find(candidate.device_type) != std::string_view::npos;
}

}  // namespace

std::string routing_user_text(std::string_view request) {
    return fmt::format("Request: {}\nOne word \u2014 phone or desktop:", request);
}

asio::awaitable<bool> route_to_device(TaskContext context, std::string request,
                                      providers::ProviderOptions options) {
    // With no device linked there is nothing to route to, and no provider is built.
    if (!context.link->first_connected_device()) co_return true;

    auto store = context.store;
    auto read_settings = [store] { return store::provider_snapshot(*store); };
    std::optional<store::ProviderSnapshot> settings(
        co_await async::run_blocking(std::move(read_settings)));
    auto provider = providers::make_provider(settings->settings, settings->api_key, options);
    settings.reset();  // the key's last use: the provider has its own copy
    // No provider, or a failed chat below, answers false: the phone.
    if (!provider) co_return false;

    providers::ModelRequest question;
    question.system = std::string(kRoutingPrompt);
    question.user = routing_user_text(request);
    auto reply = co_await (*provider)->chat(std::move(question));
    if (!reply) co_return false;
    co_return reply_means_desktop(*reply);
}

namespace {

asio::awaitable<TargetKind> route_auto_task(TaskContext context, std::string instruction) {
    bool desktop = co_await route_to_device(std::move(context), std::move(instruction));
    co_return desktop ? TargetKind::Desktop : TargetKind::Phone;
}

}  // namespace

AutoRouter model_auto_router() {
    return route_auto_task;
}

const DeviceChoice* find_device_by_name(std::span<const DeviceChoice>& rest,
                                        std::string_view request_lower) {
    while (!rest.empty()) {
        const DeviceChoice* candidate = &rest.front();
        // The span moves past the candidate before it is tested, so after a match the next call
        // starts just after it. With [A, B, C] and B named, B is returned and rest is [C].
        rest = rest.subspan(1);
        if (names_device(*candidate, request_lower)) return candidate;
    }
    return nullptr;
}

}  // namespace yelt::brain
