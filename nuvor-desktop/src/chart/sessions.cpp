#include "nuvor_desktop/chart/sessions.hpp"

#include <limits>
#include <vector>

#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop::chart {

tl::expected<ChartSessionHandle, std::string> ChartSessions::pane_handle(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end())
        return tl::make_unexpected(std::string(kSessionClosed));
    return it->second;
}

std::uint64_t ChartSessions::begin_load(std::string_view key, std::atomic<std::uint64_t>& ids) {
    auto fresh = std::make_shared<SharedChartSession>();
    ChartSessionHandle old;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mu_);
        token = ids.fetch_add(1, std::memory_order_relaxed);
        fresh->session.load_id = token;
        auto [it, inserted] = sessions_.try_emplace(std::string(key), fresh);
        if (!inserted)
            old = std::exchange(it->second, std::move(fresh));
    }
    // The replaced session is released outside the map lock.
    return token;
}

tl::expected<ChartSessionHandle, std::string>
ChartSessions::lock_owned(std::string_view key, std::uint64_t token,
                          std::unique_lock<std::mutex>& lock) const {
    auto handle = pane_handle(key);
    if (!handle)
        return handle;
    lock = std::unique_lock((*handle)->mu);
    if ((*handle)->session.load_id != token) {
        lock.unlock();
        return tl::make_unexpected(std::string(kLoadSuperseded));
    }
    return handle;
}

tl::expected<void, std::string> ChartSessions::check_load(std::string_view key, std::uint64_t token) const {
    std::unique_lock<std::mutex> lock;
    auto handle = lock_owned(key, token, lock);
    if (!handle)
        return tl::make_unexpected(std::move(handle.error()));
    return {};
}

tl::expected<kx_model::PacketBytes, std::string>
ChartSessions::install_history(std::string_view key, std::uint64_t token, PreparedHistory history) {
    auto bytes = kx_model::encode_columnar_bars(history.bars);
    if (!bytes)
        return tl::make_unexpected(bytes.error().message());
    std::unique_lock<std::mutex> lock;
    auto handle = lock_owned(key, token, lock);
    if (!handle)
        return tl::make_unexpected(std::move(handle.error()));
    (*handle)->session.install(std::move(history));
    lock.unlock();
    auto again = pane_handle(key);
    if (!again)
        return tl::make_unexpected(std::move(again.error()));
    if (*again != *handle)
        return tl::make_unexpected(std::string(kLoadSuperseded));
    return std::move(*bytes);
}

bool ChartSessions::remove(std::string_view key) {
    ChartSessionHandle old;
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end())
        return false;
    old = std::move(it->second);
    sessions_.erase(it);
    return true;
}

std::size_t ChartSessions::remove_where(const std::function<bool(std::string_view)>& doomed) {
    // Released after the map lock.
    std::vector<ChartSessionHandle> gone;
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (doomed(it->first)) {
            gone.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return gone.size();
}

void ChartSessions::release_window(std::string_view label, Release&) {
    remove_where([label](std::string_view key) { return session_key_belongs(key, label); });
}

void ChartSessions::release_pane(const PaneRef& pane, Release&) {
    remove(pane.session_key);
}

std::size_t ChartSessions::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

tl::expected<std::optional<std::int64_t>, std::string>
last_closed_time_from_store(kx_storage::BarsStore& store, std::string_view source_key,
                            const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                            std::span<const kx_model::Bar> raw_bars) {
    if (raw_bars.empty())
        return std::optional<std::int64_t>{};
    const std::int64_t last = raw_bars.back().time;
    const std::int64_t before = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
    auto rows = store.load_history_before(source_key, symbol, tf, before, 2);
    if (!rows)
        return tl::make_unexpected(rows.error().message());
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        if (it->is_closed)
            return std::optional<std::int64_t>{it->time};
    }
    return std::optional<std::int64_t>{};
}

} // namespace nuvor_desktop::chart
