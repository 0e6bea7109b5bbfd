// The fake adapter's quotes: scripted quote snapshots and ticker streams that push on demand.

#include "kx_datahub/rt/runtime.hpp"
#include "testkit/fake_adapter.hpp"

#include <algorithm>

namespace testkit {
namespace dh = kx_datahub;

// Batches are used one per fetch, ahead of the quote book, and an error can be scripted as a
// batch. Setting them replaces what was queued.
void FakeAdapter::script_quote_batches(
    std::vector<dh::HubResult<std::vector<kx_model::QuoteSnapshot>>> answers) {
    std::lock_guard lock(mu_);
    quote_answers_.assign(answers.begin(), answers.end());
}

void FakeAdapter::set_quote_book(std::vector<kx_model::QuoteSnapshot> quotes) {
    std::lock_guard lock(mu_);
    quote_book_ = std::move(quotes);
}

std::vector<std::pair<std::vector<kx_model::SymbolId>, dh::RequestPriority>>
FakeAdapter::quote_requests() const {
    std::lock_guard lock(mu_);
    return quote_requests_;
}

dh::rt::Task<dh::HubResult<std::vector<kx_model::QuoteSnapshot>>>
FakeAdapter::fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) {
    {
        std::lock_guard lock(mu_);
        // Recorded before the wait, so a request held at the gate already shows in
        // quote_requests().
        quote_requests_.emplace_back(symbols, dh::http_priority());
    }
    {
        auto passed = pass_gate_and_limiter();
        co_await std::move(passed);
    }
    std::lock_guard lock(mu_);
    if (!quote_answers_.empty()) {
        auto answer = std::move(quote_answers_.front());
        quote_answers_.pop_front();
        co_return answer;
    }
    std::vector<kx_model::QuoteSnapshot> out;
    for (const kx_model::QuoteSnapshot& q : quote_book_) {
        // Quotes come out in the order of the book, not of the request, and symbols the book lacks
        // are left out without an error.
        if (std::find(symbols.begin(), symbols.end(), q.symbol) != symbols.end()) {
            out.push_back(q);
        }
    }
    co_return out;
}

void FakeAdapter::decline_ticker_calls(std::set<int> calls) {
    std::lock_guard lock(mu_);
    declined_ticker_calls_ = std::move(calls);
}

std::vector<std::vector<kx_model::SymbolId>> FakeAdapter::ticker_batches() const {
    std::lock_guard lock(mu_);
    return ticker_batches_;
}

std::optional<dh::SubHandle> FakeAdapter::subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                            dh::QuoteSender sender) {
    std::lock_guard lock(mu_);
    // Calls are numbered from 0 and declined ones count too: with {1} declined, the second call
    // gets nullopt and the third goes through.
    const int call = static_cast<int>(ticker_batches_.size());
    ticker_batches_.push_back(symbols);
    if (declined_ticker_calls_.contains(call)) {
        return std::nullopt;
    }
    auto [stop_tx, stop_rx] = dh::rt::oneshot<dh::rt::Unit>();
    // No task is started here. The stream sits in the list until push_quote() or
    // open_ticker_streams() finds its stop signal.
    ticker_streams_.push_back(TickerStream{std::move(symbols), std::move(sender), std::move(stop_rx)});
    return dh::SubHandle(std::move(stop_tx), clock_);
}

// Callers must hold mu_. try_recv() takes the stop value out, so the stream has to be erased on
// the same pass.
void FakeAdapter::drop_stopped_tickers() const {
    std::erase_if(ticker_streams_, [](const TickerStream& s) { return s.stop.try_recv().has_value(); });
}

int FakeAdapter::push_quote(const kx_model::QuoteSnapshot& quote) {
    std::lock_guard lock(mu_);
    // Stopped streams go first, so they neither get the quote nor count in the result.
    drop_stopped_tickers();
    int took = 0;
    for (const TickerStream& s : ticker_streams_) {
        if (std::find(s.symbols.begin(), s.symbols.end(), quote.symbol) != s.symbols.end() &&
            s.sender.try_send(quote) == dh::rt::TrySend::Sent) {
            ++took;
        }
    }
    return took;
}

int FakeAdapter::open_ticker_streams() const {
    std::lock_guard lock(mu_);
    drop_stopped_tickers();
    return static_cast<int>(ticker_streams_.size());
}

} // namespace testkit
