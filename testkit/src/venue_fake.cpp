/*
 * Plays the REST side of a crypto exchange in the dialect chosen at construction. Each request
 * goes first to the test's override, then by its path to the candle pages, the fixed server time
 * or a stored payload, and the result is wrapped in the envelope of the dialect. Candles are
 * stored per instrument and interval, cut into pages by the query's cursor and limit, and written
 * in the row layout of the dialect. The setters and the handler share this state under mu_.
 */
#include "testkit/venue_fake.hpp"

#include "numbers.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kx_model/text.hpp"

namespace testkit {

using detail::num;
using detail::to_int;

namespace {

// A query's form decoding: '+' is a space, %XX a byte.
std::string form_decode(std::string_view s) {
    using kx_model::hex_digit_value;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            // Both digits must exist and be hexadecimal: "%2F" gives 2 * 16 + 15 = 47, a '/',
            // while a cut-off "%2" or a "%G1" is kept as written.
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
                   hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first of several equal keys wins. A key with an empty value is found, unlike a missing one.
std::optional<std::string> find(const std::vector<std::pair<std::string, std::string>>& pairs,
                                std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key)
            return v;
    return std::nullopt;
}

} // namespace

VenueFake::VenueFake(Dialect dialect) : dialect_(dialect) {
    http_.set_handler([this](const RecordedRequest& r) { return serve(r); });
}

// Bars must be sorted by ascending time, since serve_candles does a binary search on them. A
// second call for the same pair replaces both the bars and the forming mark.
void VenueFake::set_candles(const std::string& instrument, const std::string& interval,
                            std::vector<kx_model::Bar> bars, std::optional<std::int64_t> forming_from) {
    std::lock_guard lock(mu_);
    candles_[instrument + " " + interval] = Series{std::move(bars), forming_from};
}

// While set, each request gets the newest bars whatever cursor it sends, as from a venue that does
// not page back.
void VenueFake::ignore_cursor(bool ignore) {
    std::lock_guard lock(mu_);
    ignore_cursor_ = ignore;
}

// The target may be a bare path or include the query; serve() tries the full target first. Store
// the payload without its envelope, which is added when it is answered.
void VenueFake::set_payload(const std::string& target, std::string payload_json) {
    std::lock_guard lock(mu_);
    payloads_[target] = std::move(payload_json);
}

void VenueFake::set_override(std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply) {
    std::lock_guard lock(mu_);
    override_ = std::move(override_reply);
}

// Splits first and decodes afterwards, so an encoded '&' or '=' stays inside its value. "/x?a=1&b"
// gives a with "1" and b with an empty string.
std::vector<std::pair<std::string, std::string>> VenueFake::query_pairs(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto q = target.find('?');
    if (q == std::string::npos)
        return out;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace_back(form_decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::string VenueFake::envelope(std::string_view code, std::string_view msg, std::string_view data_json) {
    return fmt::format(R"({{"code":"{}","msg":"{}","data":{}}})", code, msg, data_json);
}

std::string VenueFake::wrap(Dialect dialect, const std::string& payload_json) {
    switch (dialect) {
    case Dialect::Okx:
        return envelope("0", "", payload_json);
    case Dialect::Bitget:
        return fmt::format(R"({{"code":"00000","msg":"success","requestTime":{},"data":{}}})", kServerTime,
                           payload_json);
    case Dialect::BinanceUsdm:
    case Dialect::BinanceCoinm:
        // These answer with the bare payload, without an envelope.
        break;
    }
    return payload_json;
}

HttpReply VenueFake::serve(const RecordedRequest& r) {
    std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply;
    {
        std::lock_guard lock(mu_);
        // Copied so that it runs without the lock and may call the setters itself. An empty result
        // lets the normal answer go ahead.
        override_reply = override_;
    }
    if (override_reply)
        if (auto reply = override_reply(r))
            return *reply;
    const std::string path = path_of(r.target);
    // No slash is asked for before "candles", so paths such as ".../history-candles" match too.
    // These paths and the time paths below are settled before the stored payloads, which therefore
    // cannot replace them; an override can.
    if (path.ends_with("candles") || path.ends_with("/klines"))
        return serve_candles(r);
    if (path == "/api/v5/public/time")
        return HttpReply::json(wrap(fmt::format(R"([{{"ts":"{}"}}])", kServerTime)));
    if (path == "/api/v2/public/time")
        return HttpReply::json(wrap(fmt::format(R"({{"serverTime":"{}"}})", kServerTime)));
    if (path == "/fapi/v1/time" || path == "/dapi/v1/time")
        return HttpReply::json(fmt::format(R"({{"serverTime":{}}})", kServerTime));
    std::lock_guard lock(mu_);
    auto found = payloads_.find(r.target);
    if (found == payloads_.end())
        found = payloads_.find(path);
    if (found == payloads_.end())
        return HttpReply::json(R"({"code":"404","msg":"not found"})", 404);
    return HttpReply::json(wrap(found->second));
}

HttpReply VenueFake::serve_candles(const RecordedRequest& r) {
    const auto pairs = query_pairs(r.target);
    const bool okx = dialect_ == Dialect::Okx;
    const bool binance = dialect_ == Dialect::BinanceUsdm || dialect_ == Dialect::BinanceCoinm;
    const auto instrument = find(pairs, okx ? "instId" : "symbol").value_or("");
    const auto interval = find(pairs, okx ? "bar" : binance ? "interval" : "granularity").value_or("");
    std::lock_guard lock(mu_);
    const auto series = candles_.find(instrument + " " + interval);
    // Binance reports an unknown series with status 400, the others with 200 and the error inside
    // the envelope.
    if (series == candles_.end())
        return HttpReply::json(binance ? R"({"code":-1121,"msg":"Invalid symbol."})"
                                       : envelope("51001", "Instrument ID does not exist", "null"),
                               binance ? 400 : 200);
    const auto& bars = series->second.bars;
    // Clamped to zero while still signed; a negative limit would turn into a huge count in the
    // cast.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(to_int(find(pairs, "limit"), 100), 0));
    // Bars strictly before the cursor: "after" on OKX and the Bitget "endTime" exclude the cursor;
    // the Binance "endTime" includes its value.
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    if (!ignore_cursor_) {
        // For a cursor of 120000 the Binance bound becomes 120001, so the bar at 120000 is
        // included; the others leave it out.
        if (auto after = find(pairs, okx ? "after" : "endTime"))
            before = binance ? to_int(after, before) + 1 : to_int(after, before);
    }
    // Finds the first bar at or past the bound; the page is the last count bars ahead of it. With
    // bars at 0, 60000, 120000 and 180000, a bound of 180000 and a limit of 2, the page holds
    // 60000 and 120000.
    auto last = std::lower_bound(bars.begin(), bars.end(), before,
                                 [](const kx_model::Bar& b, std::int64_t t) { return b.time < t; });
    const auto count = std::min<std::size_t>(limit, static_cast<std::size_t>(last - bars.begin()));
    std::vector<kx_model::Bar> page(last - static_cast<std::ptrdiff_t>(count), last);
    return HttpReply::json(wrap(candle_rows(dialect_, page, series->second.forming_from)));
}

std::string VenueFake::candle_rows(Dialect dialect, const std::vector<kx_model::Bar>& page,
                                   std::optional<std::int64_t> forming_from) {
    const bool okx = dialect == Dialect::Okx;
    const bool binance = dialect == Dialect::BinanceUsdm || dialect == Dialect::BinanceCoinm;
    std::string rows = "[";
    const auto add = [&](const kx_model::Bar& b) {
        // The text starts as "[", so a length above 1 means a row is already there.
        if (rows.size() > 1)
            rows += ',';
        if (binance) {
            // Times are bare numbers here and strings in the other layouts. The close time is
            // 59999 ms after the open, whatever the interval.
            rows += fmt::format(R"([{},"{}","{}","{}","{}","{}",{},"0",10,"0","0","0"])", b.time, num(b.open),
                                num(b.high), num(b.low), num(b.close), num(b.volume), b.time + 59999);
        } else if (okx) {
            // Only this layout tells finished bars from forming ones: with forming_from at 120000
            // the bars from 120000 on get "0". Without a mark each bar counts as finished.
            const bool forming = forming_from && b.time >= *forming_from;
            rows += fmt::format(R"(["{}","{}","{}","{}","{}","{}","0","0","{}"])", b.time, num(b.open),
                                num(b.high), num(b.low), num(b.close), num(b.volume), forming ? "0" : "1");
        } else {
            rows += fmt::format(R"(["{}","{}","{}","{}","{}","{}","0","0"])", b.time, num(b.open),
                                num(b.high), num(b.low), num(b.close), num(b.volume));
        }
    };
    // OKX answers newest first; Bitget and Binance oldest first.
    if (okx)
        std::for_each(page.rbegin(), page.rend(), add);
    else
        std::for_each(page.begin(), page.end(), add);
    return rows + "]";
}

} // namespace testkit
