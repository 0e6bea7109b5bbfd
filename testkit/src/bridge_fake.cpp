/*
 * Serves scripted HTTP replies by path and builds the JSON bodies that such replies carry. A
 * request goes through answer, which uses up a queued failure for the path first, then repeats the
 * standing reply, and otherwise gives a 404. The standing replies and the failure queues are
 * shared with the server's handler under mu_. The static helpers touch neither and can be used
 * before or after a server exists.
 */
#include "testkit/bridge_fake.hpp"

#include <utility>

#include "kx_model/json.hpp"

namespace testkit {

namespace {

// The result points into target, so the string behind it must outlive the view.
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

} // namespace

BridgeFake::BridgeFake() : BridgeFake("127.0.0.1") {}

// Each return creates the server directly in server_, so HttpServer needs no move constructor. The
// IPv6 loopback address takes a different constructor from the other addresses.
HttpServer BridgeFake::listen(const std::string& address) {
    if (address == "::1")
        return HttpServer(HttpServer::Tls::Off, true);
    return HttpServer(address);
}

BridgeFake::BridgeFake(const std::string& address) : server_(listen(address)) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void BridgeFake::set(std::string_view path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(std::string(path), std::move(reply));
}

// Failures queue up per path and are used once each, in the order added. Two queued failures
// followed by a standing reply give fail, fail, then success on each later request.
void BridgeFake::fail_next(std::string_view path, HttpReply reply) {
    std::lock_guard lock(mu_);
    failures_[std::string(path)].push_back(std::move(reply));
}

// Matches the path exactly and ignores the query. Elements are moved out of the list returned by
// the server.
std::vector<RecordedRequest> BridgeFake::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : server_.requests())
        if (path_of(r.target) == path)
            out.push_back(std::move(r));
    return out;
}

std::string BridgeFake::query_of(const RecordedRequest& request) {
    const std::size_t q = request.target.find('?');
    return q == std::string::npos ? std::string() : request.target.substr(q + 1);
}

// Retry-After is added just for a 429, and a negative value leaves it out; zero is still sent. A
// 3xx gets a Location, and the body stays empty below 400.
HttpReply BridgeFake::status(int code, int retry_after_s) {
    HttpReply r;
    r.status = code;
    r.body = code >= 400 ? "{\"error\":\"scripted\"}" : "";
    if (code >= 300 && code < 400)
        r.headers.emplace_back("Location", "http://127.0.0.1:9/elsewhere");
    if (code == 429 && retry_after_s >= 0)
        r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return r;
}

// Builds a JSON string of exactly the given length, quotes included: 5 gives "xxx" in its quotes.
// Sizes below 2 are raised to 2 to leave room for both quotes.
HttpReply BridgeFake::oversized(std::size_t bytes) {
    std::string body(bytes < 2 ? 2 : bytes, 'x');
    body.front() = '"';
    body.back() = '"';
    return HttpReply::json(std::move(body));
}

// The array form writes each bar as [time, open, high, low, close, volume], with the time kept as
// an integer and not passed through double.
std::string BridgeFake::bars_json(const std::vector<kx_model::Bar>& bars, BarForm form) {
    if (form == BarForm::Objects)
        return kx_model::json::to_text(bars);
    std::string out = "[";
    for (const kx_model::Bar& b : bars) {
        if (out.size() > 1)
            out += ',';
        const std::vector<double> values{b.open, b.high, b.low, b.close, b.volume};
        out += "[" + std::to_string(b.time);
        for (const double v : values)
            out += "," + kx_model::json::to_text(v);
        out += "]";
    }
    return out + "]";
}

// The id must parse, since its value is taken without a check. The market is copied from the id so
// that the two agree, and a precision of 2 matches the 0.01 tick.
kx_model::SymbolInfo BridgeFake::entry(std::string_view canonical_id, std::string display_name) {
    kx_model::SymbolInfo info;
    info.id = kx_model::SymbolId::from_str(canonical_id).value();
    info.display_name = std::move(display_name);
    info.meta.market = info.id.market();
    info.meta.timezone = "UTC";
    info.meta.price_precision = 2;
    info.meta.tick_size = 0.01;
    return info;
}

std::string BridgeFake::symbols_json(const std::vector<kx_model::SymbolInfo>& entries) {
    return kx_model::json::to_text(entries);
}

std::string BridgeFake::actions_json(const std::vector<kx_model::CorporateAction>& actions) {
    return kx_model::json::to_text(actions);
}

HttpReply BridgeFake::answer(const RecordedRequest& request) {
    const std::string_view path = path_of(request.target);
    std::lock_guard lock(mu_);
    // A used-up queue stays in the map, so finding the path is not enough and emptiness is tested
    // too. The lock spans the take and the erase, so two requests cannot get the same failure.
    if (const auto f = failures_.find(path); f != failures_.end() && !f->second.empty()) {
        HttpReply r = std::move(f->second.front());
        f->second.erase(f->second.begin());
        return r;
    }
    if (const auto r = replies_.find(path); r != replies_.end())
        return r->second;
    return status(404);
}

} // namespace testkit
