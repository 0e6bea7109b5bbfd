/*
 * Builds the application context: configuration, main window, content security policy, assets,
 * package data and permissions, filled in by generate_context from fixed values plus the assets
 * passed in. create_context_on_thread runs such a builder on a thread with an 8 MiB stack and
 * waits for it. A version or URL that is refused is thrown as std::invalid_argument; on that
 * thread it is caught, carried back in a ThreadJob and ends the process with a diagnostic.
 */
#include "nuvor_desktop/context.hpp"

#include "nuvor_desktop/diagnostics.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace nuvor_desktop {

// Accepts exactly three decimal numbers joined by dots and throws std::invalid_argument for
// anything else. 1.20.3 gives 1, 20 and 3, while 1.2, 1..3, 01.2.3 and 1.2.3-beta are refused.
SemVer parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find('.', pos) : text.size();
        if (end == std::string_view::npos || end == pos)
            throw std::invalid_argument(fmt::format("invalid version '{}'", text));
        const std::string_view part = text.substr(pos, end - pos);
        if (part.size() > 1 && part.front() == '0')
            throw std::invalid_argument(fmt::format("invalid version '{}'", text));
        // A number too large for 64 bits is reported through ec; the pointer check catches digits
        // followed by something else.
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (ec != std::errc() || p != part.data() + part.size())
            throw std::invalid_argument(fmt::format("invalid version '{}'", text));
        pos = end + 1;
    }
    return v;
}

namespace {

// http(s)://host[:port][/] with a loopback host; throws otherwise.
std::string parse_loopback_url(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        throw std::invalid_argument(fmt::format("invalid development server URL '{}'", text));
    }
    const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]")
        throw std::invalid_argument(
            fmt::format("development server URL '{}' is not on the loopback interface", text));
    return std::string(text);
}

} // namespace

GeneratedContext generate_context(EmbeddedAssets assets) {
    GeneratedContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = "Nuvor";
    c.version = std::string(kPackageVersion);
    c.identifier = "com.nuvor.desktop";

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Nuvor";
    main.width = 1440;
    main.height = 900;
    main.min_width = 960;
    main.min_height = 600;
    main.background = Rgba{11, 14, 20, 255};
    c.windows.push_back(main);

    // The placeholder {0} is the IPC origin without its scheme, so one constant supplies both the
    // http and the https entry of connect-src.
    c.csp =
        fmt::format("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                    "img-src 'self' data: blob:; font-src 'self' data:; "
                    "connect-src 'self' ipc: http://{0} https://{0} data: blob:; worker-src 'self' blob:; "
                    "object-src 'none'; base-uri 'self'; form-action 'self'",
                    kIpcOrigin.substr(kIpcOrigin.find("//") + 2));

    c.dev_url = parse_loopback_url("http://127.0.0.1:1420");
    c.frontend_dist = "../dist";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
               "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};

    ctx.assets = std::make_unique<const EmbeddedAssets>(std::move(assets));

    ctx.package.name = "Nuvor";
    ctx.package.version = parse_semver(c.version);
    ctx.package.authors = "";
    ctx.package.description = "Nuvor: a local-first market-charting and trade-planning terminal";
    ctx.package.crate_name = "nuvor-desktop";
    ctx.permissions = default_permission_list();
    return ctx;
}

namespace {

struct ThreadJob {
    std::function<GeneratedContext()> make;
    std::optional<GeneratedContext> result;
    std::string failure;
    bool failed = false;
};

// An exception must not leave a thread's start function, as that would terminate the process
// without the diagnostic; both kinds are turned into text in the job instead.
void* context_thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
        job->result.emplace(job->make());
    } catch (const std::exception& e) {
        job->failed = true;
        job->failure = e.what();
    } catch (...) {
        job->failed = true;
        job->failure = "unknown error";
    }
    return nullptr;
}

} // namespace

GeneratedContext create_context_on_thread(std::function<GeneratedContext()> make) {
    // The job lives on this stack and is used by the other thread without a lock. That holds
    // because nothing here touches it until pthread_join has returned, which is after the thread
    // has ended.
    ThreadJob job{std::move(make), std::nullopt, {}, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error number instead of setting errno, hence strerror of rc.
        diag(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.result) {
        diag(fmt::format("creating the generated context failed: {}", job.failure));
        std::exit(101);
    }
    return std::move(*job.result);
}

} // namespace nuvor_desktop
