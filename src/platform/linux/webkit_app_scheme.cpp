/*
 * Serves the page's own scheme from an asset table and keeps the view on it. register_app_scheme
 * gives WebKit serve_request with the table as its data and no destroy notify, so the table must
 * outlive the context. lock_navigation connects decide_policy with the core as data, so the core
 * must outlive the view's signals. Responses get WebKit's default decision; navigations and
 * new-window requests are decided here.
 */
#include "platform/linux/webkit_app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "common/log.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace yelt::platform {

namespace {

bool is_http_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

bool is_app_uri(std::string_view uri) {
    // The colon must follow the scheme name at once, so a scheme whose name merely begins with
    // kAppScheme is refused.
    return uri.starts_with(kAppScheme) && uri.substr(kAppScheme.size()).starts_with(":");
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const ui::AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request with no path or an empty one is served as the root.
    auto served = assets.serve(path && *path ? path : "/");
    if (!served) {
        // A missing asset finishes the request with a not-found error that carries the table's
        // text.
        GErrorPtr error;
        *error.out() =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto size = static_cast<gssize>(served->bytes.size());
    // g_bytes_new copies the bytes, so the stream does not depend on `served` after this returns.
    GBytesPtr bytes(g_bytes_new(served->bytes.data(), served->bytes.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    // One terminated copy of the type sets both the response's content type and its Content-Type
    // header.
    std::string mime(served->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The policy header is sent only when the asset has one.
    if (!served->csp.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    const auto& core = *static_cast<const ShellCore*>(data);
    // FALSE leaves response decisions to WebKit.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_text = webkit_uri_request_get_uri(request);
    std::string_view uri = uri_text ? uri_text : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window ever opens; web addresses go to the user's browser.
        if (is_http_url(uri) && core.bridge.link_opener) {
            auto opened = core.bridge.link_opener->open(uri);
            if (!opened)
                log::warn(kShellTarget, "cannot open the address in the browser",
                          {log::display("error", opened.error())});
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Any other navigation stays only inside the app scheme; TRUE tells WebKit the decision is
    // made.
    if (is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const ui::AssetTable& assets) {
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request,
                                           const_cast<ui::AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void lock_navigation(ShellCore& core) {
    core.assert_ui_thread();
    WebKitSettings* settings = webkit_web_view_get_settings(core.view);
    // Scripts cannot open windows on their own; any new-window request still made is ignored in
    // decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(core.view, "decide-policy", G_CALLBACK(decide_policy), &core);
}

}  // namespace yelt::platform
