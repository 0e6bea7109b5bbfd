#pragma once

// Scripted providers for the symbol commands' tests: searches that answer a scripted list or
// failure, optionally wait for a permit, and record what they were asked and whether they were
// abandoned before answering.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/rt/semaphore.hpp"
#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"
#include "testkit/fake_adapter.hpp"

namespace symboltest {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::Market;
using kx_model::SymbolInfo;

inline kx_model::SymbolId symbol_of(std::string_view text) {
    return *kx_model::SymbolId::from_str(text);
}

inline SymbolInfo entry(std::string_view id, std::string name) {
    SymbolInfo i;
    i.id = symbol_of(id);
    i.display_name = std::move(name);
    i.meta.market = i.id.market();
    i.meta.timezone = "UTC";
    return i;
}

inline std::string list_text(const std::vector<SymbolInfo>& list) {
    return kx_model::json::to_text(list);
}

// What one provider's searches answer; shared by the adapter and the copies the hub builds of it.
struct SearchScript {
    std::mutex mu;
    std::vector<SymbolInfo> results;
    std::optional<dh::DataHubError> error;
    // Set: every search waits for a permit of it.
    std::shared_ptr<rt::Semaphore> gate;
    std::vector<std::pair<std::string, std::optional<Market>>> asked;
    std::atomic<int> started{0};
    // Searches abandoned before they answered.
    std::atomic<int> dropped{0};

    void answer(std::vector<SymbolInfo> list, std::optional<dh::DataHubError> failure = std::nullopt) {
        std::lock_guard lock(mu);
        results = std::move(list);
        error = std::move(failure);
    }
};

class ScriptedSearchAdapter : public testkit::FakeAdapter {
public:
    ScriptedSearchAdapter(std::string id, std::vector<Market> markets, std::shared_ptr<SearchScript> script,
                          std::shared_ptr<const dh::Clock> clock, dh::ProviderTraits traits = {})
        : FakeAdapter(id, clock), id_(id), markets_(markets), script_(std::move(script)), clock_(clock),
          traits_(traits) {
        dh::ProviderCapabilities caps;
        caps.id = id;
        caps.display_name = id;
        caps.markets = std::move(markets);
        caps.enabled_by_default = true;
        set_capabilities(std::move(caps));
        set_traits(traits);
    }

    rt::Task<dh::HubResult<std::vector<SymbolInfo>>> search_symbols(std::string query,
                                                                    std::optional<Market> market) override {
        auto s = script_;
        {
            std::lock_guard lock(s->mu);
            s->asked.emplace_back(query, market);
        }
        ++s->started;
        struct Frame {
            SearchScript& s;
            bool answered = false;
            ~Frame() {
                if (!answered)
                    ++s.dropped;
            }
        } frame{*s};
        if (s->gate) {
            // Each permit lets one search through, once.
            auto permit = co_await s->gate->acquire();
            permit.forget();
        }
        frame.answered = true;
        std::lock_guard lock(s->mu);
        if (s->error)
            co_return dh::hub_error(*s->error);
        co_return s->results;
    }

    dh::HubResult<std::shared_ptr<dh::ProviderAdapter>>
    with_config(std::optional<std::string>, std::optional<std::string>) const override {
        return std::shared_ptr<dh::ProviderAdapter>(
            std::make_shared<ScriptedSearchAdapter>(id_, markets_, script_, clock_, traits_));
    }

private:
    std::string id_;
    std::vector<Market> markets_;
    std::shared_ptr<SearchScript> script_;
    std::shared_ptr<const dh::Clock> clock_;
    dh::ProviderTraits traits_;
};

} // namespace symboltest
