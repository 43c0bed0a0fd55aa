/*
 * Serves the web view's requests for the application's scheme from memory. Registration hands
 * WebKit a record of pointers that comes back with each request; the host is checked, the path
 * goes to answer_asset_request, and the result leaves as a status, headers and a body stream.
 * Refusals leave by the same route as pages, so a request is finished exactly once on each path.
 */
#include "app/shell/app_scheme.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/asset_answer.hpp"

namespace kestrova::app::shell {

namespace {

struct SchemeData {
    const AppContext* context;
    const std::string* media_origin;
};

// Takes over the caller's reference to `body` as well as the headers, so neither may be used
// afterwards. The stream holds its own reference to the bytes.
void answer(WebKitURISchemeRequest* request, int status, std::string_view mime, GBytes* body,
            SoupMessageHeaders* headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void refuse(WebKitURISchemeRequest* request, int status, std::string_view text) {
    answer(request, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()),
           soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* data = static_cast<const SchemeData*>(user_data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "app") == 0;
    // Copied before the unref, since the path belongs to `uri`. Parsing decodes percent escapes:
    // "/a%20b" arrives as "/a b".
    const std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    if (!ours) return refuse(request, 404, "not found");

    auto made = answer_asset_request(*data->context, path, *data->media_origin);
    if (!made) {
        std::fputs(fmt::format("[Kestrova Desktop] {}\n", made.error()).c_str(), stderr);
        return refuse(request, 500, "the page could not be served");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (made->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", made->content_security_policy->c_str());
    }
    // Rewritten text dies with `made` on return, so it is copied; stored bytes are only pointed to
    // and must outlive the stream.
    GBytes* body = made->rewritten ? g_bytes_new(made->rewritten->data(), made->rewritten->size())
                                   : g_bytes_new_static(made->stored.data(), made->stored.size());
    answer(request, 200, made->mime, body, headers);
}

}  // namespace

bool is_app_page(std::string_view uri) {
    return uri.starts_with(APP_PAGE_PREFIX);
}

void register_app_scheme(WebKitWebContext* web_context, const AppContext& context, const std::string& media_origin) {
    // Holds addresses, not copies; WebKit deletes the record through the callback below.
    auto* data = new SchemeData{&context, &media_origin};
    webkit_web_context_register_uri_scheme(web_context, std::string(APP_SCHEME).c_str(), on_request, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());
}

}  // namespace kestrova::app::shell
