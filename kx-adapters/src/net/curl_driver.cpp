// The libcurl driver: one thread owns a multi handle and every easy handle. Other
// threads only queue transfers to start or cancel and wake it.

#include "kx_adapters/http.hpp"

#include "curl_library.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kx_adapters::http {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// An empty pattern is found at every position, so without the first test the loop would not end.
// The search resumes at pos, where the text after the cut now stands, so adjacent copies go too:
// removing k=1 from ak=1k=1b leaves ab.
void erase_all(std::string& s, std::string_view what) {
    if (what.empty())
        return;
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos))
        s.erase(pos, what.size());
}

// One request from prepare() to its completion. The shared pointers in the queues and in active_
// keep it in place while libcurl holds raw pointers to its body, error buffer and header list.
struct Transfer {
    Request req;
    // Emptied when the answer is given, so it is completed once at most.
    std::unique_ptr<detail::Completion> done;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool too_large = false;
    int head_status = 0;        // of the last status line read
    bool head_received = false; // a final (not 1xx) head ended
    bool started = false;       // guarded by the driver mutex
    bool cancelled = false;     // guarded by the driver mutex
    bool finished = false;      // driver thread only
};

// Runs on the driver thread inside multi_perform. Returning fewer bytes than offered makes libcurl
// abort the transfer. With a limit of 10 and 8 bytes held, a chunk of 2 is taken and one of 3 sets
// too_large.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->resp.body.size() + len > t->req.client->config().max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->resp.body.append(data, len);
    return len;
}

// Called once for each header line, its line end included. HTTP/1.1 200 OK gives head_status 200,
// and the blank line after that head sets head_received. The blank line after a 100 does not,
// since the final head is still to come.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        t->resp.headers.clear(); // a new head (after an interim reply)
        int status = 0;
        // A status that cannot be read stays 0, so such a head does not count as received.
        if (const auto space = line.find(' '); space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        t->head_status = status;
    } else if (trim_ows(line).empty()) {
        if (t->head_status >= 200)
            t->head_received = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->resp.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1))));
    }
    // Any other value would make libcurl fail the transfer, so lines that fit no case are skipped,
    // not refused.
    return len;
}

// Sorts libcurl's codes into the kinds callers see. A timeout while connecting arrives as
// CURLE_OPERATION_TIMEDOUT and so counts as Timeout, not Connect.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return ErrorKind::Connect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
        return ErrorKind::Proxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return ErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
        return ErrorKind::TooLarge;
    default:
        return ErrorKind::Other;
    }
}

// A failure's text without the request URL, its query or any sensitive header value.
std::string scrub(std::string text, const Request& req) {
    // The whole URL goes first: with its front part already cut it would no longer match. The
    // parts follow for messages that quote just one of them. With h/p?k=1 as the URL, the text
    // "bad h/p?k=1" loses the URL here and the trailing space at the end, leaving "bad".
    erase_all(text, req.url);
    if (auto q = req.url.find('?'); q != std::string::npos) {
        erase_all(text, std::string_view(req.url).substr(0, q));
        erase_all(text, std::string_view(req.url).substr(q + 1));
    }
    for (const auto& h : req.headers)
        if (h.sensitive)
            erase_all(text, h.value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// The queues and the started and cancelled flags are shared under mu_, while active_, free_ and
// the easy handles belong to the driver thread and need no lock. A transfer goes from start()
// through to_start_, begin() and active_ to finish(), which answers it.
class Driver {
public:
    static Driver& instance() {
        // Never destroyed: transfers may still be completing while the process exits. Made by the
        // first request, once the library is known to be open (detail::start).
        static Driver* d = new Driver(*detail::curl_library());
        return *d;
    }

    void start(const std::shared_ptr<Transfer>& t) {
        std::unique_lock lock(mu_);
        // cancel() came before start(). Nothing is queued, and the answer is given on the calling
        // thread, after the unlock, so that the completion may call back into the driver.
        if (t->cancelled) {
            lock.unlock();
            t->done->complete(tl::make_unexpected(Error{ErrorKind::Cancelled, "request cancelled"}));
            t->done.reset();
            return;
        }
        t->started = true;
        // A queue that already holds work has a wake-up on its way; the driver takes
        // everything queued when it wakes.
        const bool wake = to_start_.empty() && to_cancel_.empty();
        to_start_.push_back(t);
        lock.unlock();
        if (wake)
            curl_.multi_wakeup(multi_);
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        bool wake = false;
        {
            // start() tests and sets the same two flags under this lock, so one side or the other
            // takes charge of a request cancelled while it is being started.
            std::lock_guard lock(mu_);
            t->cancelled = true;
            if (!t->started)
                return; // start() completes it
            wake = to_start_.empty() && to_cancel_.empty();
            // The transfer may have finished by now or be queued here already; run() then skips it
            // by its finished flag.
            to_cancel_.push_back(t);
        }
        if (wake)
            curl_.multi_wakeup(multi_);
    }

private:
    explicit Driver(const detail::CurlLibrary& curl) : curl_(curl) {
        multi_ = curl_.multi_init();
        // Zero is libcurl's value for no limit on connections to one host.
        curl_.multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    void run() {
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> starting;
            std::vector<std::shared_ptr<Transfer>> cancelling;
            {
                // Both queues are taken under one lock and starts are handled first. A
                // cancellation is queued only after its start, so the transfer has been through
                // begin() by the time its cancellation is looked at.
                std::lock_guard lock(mu_);
                starting.swap(to_start_);
                cancelling.swap(to_cancel_);
            }
            for (auto& t : starting)
                begin(t);
            for (auto& t : cancelling)
                if (!t->finished)
                    finish(t, tl::make_unexpected(Error{ErrorKind::Cancelled, "request cancelled"}));
            int running = 0;
            curl_.multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end())
                    continue;
                // A copy, since finish() erases the map entry.
                auto t = it->second;
                // outcome() runs before finish() is entered: it needs the easy handle, and msg is
                // no longer valid once that handle leaves the multi handle.
                finish(t, outcome(*t, msg->data.result));
            }
            // With nothing in flight the driver sleeps until a request or a cancellation wakes
            // it, instead of waking the process every second.
            curl_.multi_poll(multi_, nullptr, 0, active_.empty() ? std::numeric_limits<int>::max() : 1000,
                             nullptr);
        }
    }

    // Success in libcurl's sense means that a reply arrived, not that its status is 2xx: a 404
    // comes back as a Response.
    Result outcome(Transfer& t, CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            curl_.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.resp.status = static_cast<int>(status);
            return std::move(t.resp);
        }
        // Tested before the general case, because an abort from on_body reaches here as a write
        // error and would otherwise be reported as Other.
        if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return tl::make_unexpected(Error{
                ErrorKind::TooLarge,
                "response body exceeds " + std::to_string(t.req.client->config().max_body_bytes) + " bytes",
                true}); // known from the head (its length) or the body
        std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_.easy_strerror(code));
        // The last field tells the caller whether a final reply head had arrived before the
        // failure.
        return tl::make_unexpected(Error{kind_of(code), scrub(std::move(text), t.req), t.head_received});
    }

    // The reset drops every option of the previous transfer, among them the pointers to its
    // Transfer and freed header list that are still set on a pooled handle.
    CURL* take_easy() {
        if (!free_.empty()) {
            CURL* e = free_.back();
            free_.pop_back();
            curl_.easy_reset(e);
            return e;
        }
        return curl_.easy_init();
    }

    // Runs on the driver thread. libcurl copies the string options set here except POSTFIELDS; the
    // body, header list, error buffer and callback data are used in place and stay valid because
    // active_ holds t until finish().
    void begin(const std::shared_ptr<Transfer>& t) {
        const ClientConfig& cfg = t->req.client->config();
        if (const auto& err = t->req.client->proxy_error()) {
            finish(t, tl::make_unexpected(Error{ErrorKind::Proxy, *err}));
            return;
        }
        CURL* e = take_easy();
        t->easy = e;
        curl_.easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
        curl_.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A redirect is handed to the caller as an ordinary 3xx reply.
        curl_.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_.easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());
        // Always set, so that the environment's proxy variables are never read.
        curl_.easy_setopt(e, CURLOPT_PROXY, cfg.proxy ? cfg.proxy->c_str() : "");
        curl_.easy_setopt(e, CURLOPT_NOPROXY, cfg.no_proxy.c_str());
        // Keeps a proxy's reply to CONNECT away from on_header, where its 200 would pass for the
        // server's own head.
        curl_.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 asks for a certificate that names the host; a valid chain alone is not
        // enough.
        curl_.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_.easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_.easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        if (cfg.ca_file) {
            curl_.easy_setopt(e, CURLOPT_CAINFO, cfg.ca_file->c_str());
            curl_.easy_setopt(e, CURLOPT_PROXY_CAINFO, cfg.ca_file->c_str());
        }
        const auto timeout = t->req.timeout.value_or(cfg.timeout);
        // libcurl takes 0 as no timeout at all, so a count below 1 is raised to 1.
        curl_.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeout.count(), 1)));
        // Fails early when the reply announces a length above the limit; on_body catches replies
        // whose length is not known beforehand.
        curl_.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cfg.max_body_bytes));
        for (const auto& h : t->req.headers)
            t->header_list = curl_.slist_append(t->header_list, (h.name + ": " + h.value).c_str());
        if (t->header_list)
            curl_.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
        if (t->req.method == "GET") {
            curl_.easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // POST sets a body even when it is empty, with size 0. Another method with a body,
            // such as PUT, uses the same POST setup with the verb replaced; one without a body is
            // libcurl's default GET with the verb replaced.
            if (t->req.method == "POST" || !t->req.body.empty()) {
                curl_.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(t->req.body.size()));
                curl_.easy_setopt(e, CURLOPT_POSTFIELDS, t->req.body.data());
            }
            if (t->req.method != "POST")
                curl_.easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->req.method.c_str());
        }
        curl_.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        // This entry leads run() from libcurl's handle back to the transfer.
        active_.emplace(e, t);
        curl_.multi_add_handle(multi_, e);
    }

    // Ends a transfer that start() has queued, whether it completed, was cancelled or never got a
    // handle. Handle and header list are released first and the answer comes last, so no
    // completion code runs while the driver's state is half updated.
    void finish(const std::shared_ptr<Transfer>& t, Result r) {
        t->finished = true;
        if (t->easy) {
            curl_.multi_remove_handle(multi_, t->easy);
            active_.erase(t->easy);
            // The buffer lies in the Transfer, which may be gone while the handle waits in free_.
            curl_.easy_setopt(t->easy, CURLOPT_ERRORBUFFER, nullptr);
            if (free_.size() < 256)
                free_.push_back(t->easy);
            else
                curl_.easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        if (t->header_list) {
            // libcurl reads the list without copying it, so it is freed only after the handle has
            // left the multi handle.
            curl_.slist_free_all(t->header_list);
            t->header_list = nullptr;
        }
        auto done = std::move(t->done);
        if (done)
            done->complete(std::move(r));
    }

    const detail::CurlLibrary& curl_;
    std::mutex mu_;
    std::deque<std::shared_ptr<Transfer>> to_start_;
    std::vector<std::shared_ptr<Transfer>> to_cancel_;
    // Used by the driver thread, except for multi_wakeup, which libcurl allows from other threads.
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> free_;
};

// Works byte by byte: a space becomes a plus sign, and a byte outside the listed set becomes a
// percent sign and two hex digits. In UTF-8, a b&é gives a+b%26%C3%A9.
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // Unsigned, as a negative char would give a negative index into kHex.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

tl::expected<std::shared_ptr<const Client>, std::string> Client::build(ClientConfig config) {
    // A line break would end the header early and let the rest pass as further header lines.
    if (config.user_agent.find_first_of("\r\n") != std::string::npos)
        return tl::make_unexpected(std::string("user agent holds a line break"));
    std::optional<std::string> proxy_error;
    // The library is opened here only to read a proxy's URL; otherwise by the first request, so
    // that the clients the program builds while it starts do not open it on the way.
    if (config.proxy) {
        const auto& curl = detail::curl_library();
        if (!curl)
            return tl::make_unexpected(curl.error());
        CURLU* u = curl->url();
        CURLUcode rc = curl->url_set(u, CURLUPART_URL, config.proxy->c_str(), 0);
        curl->url_cleanup(u);
        // A bad proxy URL does not fail the build; begin() answers each request of this client
        // with this text.
        if (rc != CURLUE_OK)
            proxy_error = std::string("the network proxy URL cannot be used: ") + curl->url_strerror(rc);
    }
    return std::make_shared<const Client>(std::move(config), std::move(proxy_error));
}

// Adds without replacing, so a repeated name is listed twice. The sensitive flag makes scrub() cut
// the value from error texts.
Request& Request::header(std::string name, std::string value, bool sensitive) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
}

// The fragment is set aside so that the parameter lands in the query. Adding the name a b with the
// value c&d to /p?x=1#top gives /p?x=1&a+b=c%26d#top.
Request& Request::query(std::string_view name, std::string_view value) {
    auto hash = url.find('#');
    std::string frag;
    if (hash != std::string::npos) {
        frag = url.substr(hash);
        url.erase(hash);
    }
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(name) + "=" + form_encode(value);
    url += frag;
    return *this;
}

// Names are compared without regard to ASCII case and the first match wins. The view points into
// this Response and must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return std::string_view(v);
    return std::nullopt;
}

namespace detail {

// Creates the transfer without queueing it, so that the caller has something to cancel even before
// start(). Both start() and cancel() cast back to Transfer, so they must be given a pointer made
// here.
std::shared_ptr<void> prepare(Request req) {
    auto t = std::make_shared<Transfer>();
    t->req = std::move(req);
    return t;
}

// done may be completed before this call returns: without a client or the library, or when
// cancel() came first. Otherwise the driver thread completes it.
void start(const std::shared_ptr<void>& transfer, std::unique_ptr<Completion> done) {
    auto t = std::static_pointer_cast<Transfer>(transfer);
    // A request without a client fails without opening the library.
    const auto* curl = t->req.client ? &curl_library() : nullptr;
    if (curl == nullptr || !*curl) {
        done->complete(tl::make_unexpected(
            Error{ErrorKind::Other, curl == nullptr ? std::string("request has no client") : curl->error()}));
        return;
    }
    t->done = std::move(done);
    Driver::instance().start(t);
}

void cancel(const std::shared_ptr<void>& transfer) {
    // Without the library no request ever reached the driver: each was answered at its start.
    if (!curl_library())
        return;
    Driver::instance().cancel(std::static_pointer_cast<Transfer>(transfer));
}

} // namespace detail

// The views point to string literals and stay valid for good. Codes without an entry, such as 103
// or 425, get the placeholder, so the result is never empty.
std::string_view reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

} // namespace kx_adapters::http
