// The program's URI schemes: its pages from the embedded table (nuvor://localhost/) and the
// commands the pages call (POST ipc://localhost/<command>).

#include <fmt/format.h>

#include <algorithm>

#include "gtk/shell_impl.hpp"
#include "kx_adapters/url.hpp"
#include "nuvor_desktop/permissions.hpp"

namespace nuvor_desktop::gtk {

namespace {

// A GBytes that takes `body` over: the response reads the bytes where the reply built them and
// frees them with itself, so nothing is copied on the way to WebKit.
GBytes* bytes_taking(std::string body) {
    auto* owned = new std::string(std::move(body));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// WebKit reads a response 8 KiB at a time and sends each piece to the page's process as one
// message. A message over 4 KiB travels through a shared-memory file made for it alone (created,
// sized, mapped and copied by the sender, mapped and unmapped by the receiver); a smaller one
// goes through the socket. Our responses' streams hand out pieces under that limit, leaving 128
// bytes for the message's header and its other fields (on WebKitGTK 2.50 no piece then needs a
// file of its own).
constexpr gsize kPieceBytes = 3968;

using ReadFn = gssize (*)(GInputStream*, void*, gsize, GCancellable*, GError**);
ReadFn g_memory_read = nullptr;

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
    return g_memory_read(stream, buffer, std::min(count, kPieceBytes), cancellable, error);
}

// A memory stream whose reads return at most kPieceBytes.
GType piece_stream_type() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_MEMORY_INPUT_STREAM, "NuvorPieceStream", sizeof(GMemoryInputStreamClass),
        [](gpointer klass, gpointer) {
            GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
            g_memory_read = input->read_fn;
            input->read_fn = &read_piece;
        },
        sizeof(GMemoryInputStream), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

GInputStream* piece_stream(GBytes* bytes) {
    GMemoryInputStream* stream = G_MEMORY_INPUT_STREAM(g_object_new(piece_stream_type(), nullptr));
    g_memory_input_stream_add_bytes(stream, bytes);
    return G_INPUT_STREAM(stream);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    const auto size = static_cast<gint64>(body.size());
    GBytes* bytes = bytes_taking(std::move(body));
    GInputStream* stream = piece_stream(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", content_type);
    for (const auto& [k, v] : headers)
        soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& csp = impl->ctx.config.csp;
    auto served =
        serve_asset(*impl->ctx.assets, path ? path : "", csp.empty() ? std::nullopt : std::optional(csp));
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (served->csp)
        headers.emplace_back("Content-Security-Policy", *served->csp);
    finish_bytes(request, 200, served->content_type.c_str(), std::move(served->bytes), headers);
}

namespace {

const std::vector<std::pair<std::string, std::string>>& cors_headers() {
    static const std::vector<std::pair<std::string, std::string>> h{
        {"Access-Control-Allow-Origin", "nuvor://localhost"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "*"},
        // A call after a quiet spell would otherwise pay a second round trip for the preflight.
        {"Access-Control-Max-Age", "600"},
    };
    return h;
}

// Hands the reply's body to the response as it is (see bytes_taking).
void answer_ipc(WebKitURISchemeRequest* request, IpcReply reply) {
    finish_bytes(request, reply.ok ? 200 : 400, reply.raw ? "application/octet-stream" : "application/json",
                 std::move(reply.body), cors_headers());
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (in == nullptr)
        return out;
    char buf[65536];
    for (;;) {
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return out;
}

} // namespace

void handle_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    impl->last_call_us = g_get_monotonic_time();
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const Window* window = view ? impl->find_view(view) : nullptr;
    if (window == nullptr || page == nullptr || !is_trusted_page(page)) {
        answer_ipc(request, IpcReply::reject("IPC calls are only accepted from the program's own pages"));
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A frame of another origin inside a trusted page (an opaque "null" one included) says so.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin != nullptr && g_strcmp0(origin, "nuvor://localhost") != 0) {
        answer_ipc(request, IpcReply::reject("IPC calls are only accepted from the program's own pages"));
        return;
    }
    if (method != nullptr && g_strcmp0(method, "OPTIONS") == 0) {
        finish_bytes(request, 204, "text/plain", {}, cors_headers());
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path ? path : "";
    if (p.starts_with("/"))
        p.remove_prefix(1);
    CommandCall call;
    call.command = percent_decode_lossy(p);
    call.window = window->label;
    // The page that calls is the window's current one: a channel it creates is that page's.
    call.page_load = impl->deliveries.page_load(window->label);

    if (headers) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name = nullptr, *value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            std::string key(name);
            for (auto& c : key)
                c = static_cast<char>(g_ascii_tolower(c));
            call.headers[key] = value;
        }
    }
    std::string body = read_body(request);
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    if (type != nullptr && g_strcmp0(type, "application/json") == 0) {
        auto args = body.empty() ? kx_model::json::Result<kx_model::json::Value>(kx_model::json::Object{})
                                 : kx_model::json::parse(body);
        if (!args) {
            answer_ipc(request, IpcReply::reject(fmt::format("invalid IPC arguments for command {}: {}",
                                                             call.command, args.error().to_string())));
            return;
        }
        call.payload = std::move(*args);
    } else {
        call.payload = RawBody{std::move(body)};
    }
    // The program's own commands pass for the program's pages; shell commands need a grant of
    // the permission list.
    const CommandDecision decision = check_command(impl->ctx.permissions, call.command, window->label, true);
    if (!decision.allowed) {
        answer_ipc(request, IpcReply::reject(fmt::format("command {} is not allowed for window {}",
                                                         call.command, window->label)));
        return;
    }
    if (call.command == kOpenUrlCommand) {
        const auto* args = std::get_if<kx_model::json::Value>(&call.payload);
        const kx_model::json::Value* url = args ? args->find("url") : nullptr;
        if (url == nullptr || !url->is_string()) {
            answer_ipc(request, IpcReply::reject("the URL to open is missing"));
            return;
        }
        // The browser gets the address exactly as it was checked: the parser's serialisation,
        // not the page's text (which a browser may read differently).
        const auto parsed = kx_adapters::url::parse(url->as_string());
        const std::string href = parsed ? parsed->href() : std::string();
        if (!parsed || !opener_allows(impl->ctx.permissions, decision.scopes, href)) {
            answer_ipc(request, IpcReply::reject("this address may not be opened"));
            return;
        }
        answer_ipc(request, impl->url_opener(href) ? IpcReply::json("null")
                                                   : IpcReply::reject("the browser could not be started"));
        return;
    }
    g_object_ref(request);
    call.resolve = [request](IpcReply reply) {
        // Replies of tasks arrive on worker threads; the request is finished on the loop.
        post_main([request, reply = std::move(reply)]() mutable {
            answer_ipc(request, std::move(reply));
            g_object_unref(request);
        });
    };
    impl->dispatcher->dispatch_or_reject(std::move(call));
}

} // namespace nuvor_desktop::gtk
