/*
 * Asks the configured model provider to read a request as a schedule and turns its reply into a
 * ScheduleDraft. extract_schedule reads the provider settings on the blocking pool, builds a
 * provider, sends the fixed prompt with the NOW and request text, and hands the reply to
 * draft_from_reply. Each failure along the way ends in fallback_draft(request), so a caller gets a
 * draft whatever happens.
 */
#include "brain/schedule_extraction.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "brain/agent_loop.hpp"
#include "brain/reply_parser.hpp"
#include "common/log.hpp"
#include "common/provider_settings.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "providers/make_provider.hpp"
#include "store/settings_store.hpp"

namespace yelt::brain {

std::string schedule_user_text(std::string_view now, std::string_view request) {
    return fmt::format("NOW: {}\n\nRequest: {}", now, request);
}

ScheduleDraft draft_from_reply(std::string_view reply, std::string_view request) {
    // Like any model reply, one this large is not read at all.
    if (reply.size() > kMaxReplyBytes) return fallback_draft(request);
    const auto open = reply.find('{');
    // Prose before the object, as in 'Here it is: {...}', still reads, because extraction starts
    // at the first brace.
    if (open == std::string_view::npos) return fallback_draft(request);
    auto object = extract_json_object(reply.substr(open));
    if (!object) return fallback_draft(request);
    auto draft = read_schedule_draft(*object);
    if (!draft) return fallback_draft(request);
    // An empty or whitespace-only task is replaced, so a read draft always names something to run.
    if (text::trim(draft->task).empty()) draft->task = std::string(request);
    return std::move(*draft);
}

asio::awaitable<ScheduleDraft> extract_schedule(TaskContext context, std::string request,
                                                std::string now,
                                                providers::ProviderOptions options) {
    auto store = context.store;
    // The lambda copies store, so the blocking call holds its own handle and not a reference into
    // this frame.
    auto read_settings = [store] { return store::provider_snapshot(*store); };
    // Held in an optional so that reset() below can drop the snapshot, with its key, before the
    // model call suspends.
    std::optional<store::ProviderSnapshot> settings(
        co_await async::run_blocking(std::move(read_settings)));
    auto provider = providers::make_provider(settings->settings, settings->api_key, options);
    settings.reset();  // the key's last use: the provider has its own copy
    if (!provider) co_return fallback_draft(request);

    providers::ModelRequest question;
    question.system = std::string(kSchedulePrompt);
    question.user = schedule_user_text(now, request);
    auto reply = co_await (*provider)->chat(std::move(question));
    // Only this failure is logged; a provider that cannot be built falls back silently above.
    if (!reply) {
        log::warn(kBrainTarget, "schedule parse failed",
                  {log::display("error", reply.error().display())});
        co_return fallback_draft(request);
    }
    co_return draft_from_reply(*reply, request);
}

}  // namespace yelt::brain
