/*
 * Checks in the background whether the providers can be reached and how fast.
 * refresh_connection_checks starts one task per connection group; the task runs check_transports
 * and writes into a Sample that it shares with the ConnectionCheck kept in the map. Readers take
 * the status from there without waiting for a probe. checks_mu_ guards the map and the start
 * counter, and each Sample has its own mutex.
 */
#include "kx_datahub/hub/provider_service.hpp"
#include "redact.hpp"
#include "time_limit.hpp"

namespace kx_datahub {
namespace {

// Copied into each task, so a running check does not need the service itself. The permits are
// common to all checks and bound the probes running at once.
struct Probe {
    rt::Executor executor;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<rt::Semaphore> permits;
};

// Takes the adapter by value, which keeps it alive during the probe even if the registry replaces
// it.
rt::Task<HubResult<Duration>> measure(AdapterPtr adapter, bool stream) {
    if (stream)
        co_return co_await adapter->websocket_latency();
    co_return co_await adapter->connection_latency();
}

// One probe phase: a permit, then the probe under its limit, counted from the permit.
rt::Task<HubResult<Duration>> phase(const Probe& p, const AdapterPtr& adapter, bool stream, Duration limit) {
    // The permit is released when phase returns, so the pause before a retry holds none.
    rt::Semaphore::Permit permit = co_await p.permits->acquire();
    co_return co_await detail::within_limit<Duration>(p.executor, p.clock, limit, measure(adapter, stream));
}

bool timed_out(const HubResult<Duration>& r) {
    return !r && r.error().kind() == DataHubError::Kind::RequestTimedOut;
}

void set_status(ConnectionCheck::Sample& sample, ConnectionStatus status) {
    std::lock_guard lock(sample.mu);
    sample.status = std::move(status);
}

// Probes REST first and the stream only if REST answered and the adapter supports it. A timeout
// earns one retry after a pause; other errors are final at once.
rt::Task<void> check_transports(Probe p, HubTiming timing, AdapterPtr adapter,
                                std::shared_ptr<ConnectionCheck::Sample> sample, bool fresh) {
    ConnectionStatus final_status;
    auto rest = co_await phase(p, adapter, false, timing.rest_probe_limit);
    if (timed_out(rest)) {
        set_status(*sample, ConnectionStatus::retrying());
        co_await p.clock->sleep_for(timing.probe_retry_pause);
        rest = co_await phase(p, adapter, false, timing.rest_probe_limit);
    }
    if (!rest) {
        final_status = timed_out(rest)
                           ? ConnectionStatus::timed_out()
                           : ConnectionStatus::disconnected(detail::redact_urls(rest.error().message()));
    } else {
        const std::uint64_t rest_ms = whole_millis(*rest);
        if (!adapter->capabilities().supports_websocket) {
            final_status = ConnectionStatus::healthy(rest_ms);
        } else {
            // A recheck that began with an earlier result keeps showing it here instead of an
            // interim state.
            if (fresh)
                set_status(*sample, ConnectionStatus::checking_stream(rest_ms));
            auto stream = co_await phase(p, adapter, true, timing.stream_probe_limit);
            if (timed_out(stream)) {
                set_status(*sample, ConnectionStatus::checking_stream(rest_ms));
                co_await p.clock->sleep_for(timing.probe_retry_pause);
                stream = co_await phase(p, adapter, true, timing.stream_probe_limit);
            }
            // The slower transport sets the latency: REST 40 ms and stream 65 ms give 65.
            if (stream)
                final_status = ConnectionStatus::healthy(std::max(rest_ms, whole_millis(*stream)));
            else if (timed_out(stream))
                final_status = ConnectionStatus::stream_unavailable(rest_ms, std::nullopt);
            else
                final_status = ConnectionStatus::stream_unavailable(
                    rest_ms, detail::redact_urls(stream.error().message()));
        }
    }
    // Both fields change under one lock, so whoever sees finished_at also finds the final status.
    std::lock_guard lock(sample->mu);
    sample->status = std::move(final_status);
    sample->finished_at = p.clock->now_steady();
}

} // namespace

ConnectionCheck::~ConnectionCheck() {
    if (!task_.is_finished())
        task_.abort();
}

ConnectionStatus ConnectionCheck::status() const {
    std::lock_guard lock(sample_->mu);
    return sample_->status;
}

std::optional<Clock::Instant> ConnectionCheck::finished_at() const {
    std::lock_guard lock(sample_->mu);
    return sample_->finished_at;
}

void ProviderService::refresh_connection_checks() {
    std::vector<AdapterPtr> adapters;
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        for (const std::string& id : registry.ids()) {
            if (registry.disabled().contains(id))
                continue;
            if (auto adapter = registry.get(id))
                adapters.push_back(std::move(*adapter));
        }
    });
    // Declared before the lock and therefore destroyed after it: the replaced checks abort their
    // tasks without checks_mu_ held.
    std::vector<std::unique_ptr<ConnectionCheck>> replaced;
    std::lock_guard lock(checks_mu_);
    const Clock::Instant now = clock_->now_steady();
    for (const AdapterPtr& adapter : adapters) {
        std::string group(adapter->connection_group());
        ConnectionStatus start = ConnectionStatus::checking();
        if (auto it = connection_checks_.find(group); it != connection_checks_.end()) {
            // An unfinished check is left alone. This also makes adapters of one group share a
            // check, as the second finds the one just started.
            const auto finished = it->second->finished_at();
            if (!finished)
                continue;
            const auto age = now - *finished;
            // If check_keep were 30 s and check_restart 120 s, a result aged 10 s would stay, one
            // aged 60 s would be shown during its recheck, and one aged 200 s would give way to
            // Checking.
            if (age < timing_.check_keep)
                continue;
            if (age < timing_.check_restart)
                start = it->second->status();
        }
        const bool fresh = start.state == ConnectionStatus::State::Checking;
        auto sample = std::make_shared<ConnectionCheck::Sample>();
        sample->status = std::move(start);
        auto task = rt::spawn(executor_, check_transports(Probe{executor_, clock_, connection_permits_},
                                                          timing_, adapter, sample, fresh));
        auto& slot = connection_checks_[group];
        replaced.push_back(std::move(slot));
        slot = std::make_unique<ConnectionCheck>(std::move(sample), std::move(task));
        ++connection_checks_started_;
    }
}

std::uint64_t ProviderService::connection_checks_started() const {
    std::lock_guard lock(checks_mu_);
    return connection_checks_started_;
}

std::size_t ProviderService::connection_probes_waiting() const {
    return connection_permits_->waiter_count();
}

void ProviderService::reset_connection_checks() {
    std::map<std::string, std::unique_ptr<ConnectionCheck>, std::less<>> dropped;
    {
        std::lock_guard lock(checks_mu_);
        dropped.swap(connection_checks_);
    }
    // The old tasks are aborted outside the lock and before new ones start. With the map empty,
    // each group begins at Checking.
    dropped.clear();
    refresh_connection_checks();
}

// Gives the group only if no other enabled adapter belongs to it; otherwise its check still serves
// that adapter and has to stay.
std::optional<std::string> ProviderService::unshared_connection_group(const AdapterRegistry& registry,
                                                                      const ProviderAdapter& adapter) {
    const std::string_view group = adapter.connection_group();
    for (const std::string& id : registry.ids()) {
        if (id == adapter.id() || registry.disabled().contains(id))
            continue;
        auto other = registry.get(id);
        if (other && (*other)->connection_group() == group)
            return std::nullopt;
    }
    return std::string(group);
}

} // namespace kx_datahub
