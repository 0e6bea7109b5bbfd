#include "testkit/bridge_fake.hpp"

#include <utility>

namespace testkit {

namespace {

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

} // namespace

BridgeFake::BridgeFake() : BridgeFake("127.0.0.1") {}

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

void BridgeFake::fail_next(std::string_view path, HttpReply reply) {
    std::lock_guard lock(mu_);
    failures_[std::string(path)].push_back(std::move(reply));
}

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

HttpReply BridgeFake::oversized(std::size_t bytes) {
    std::string body(bytes < 2 ? 2 : bytes, 'x');
    body.front() = '"';
    body.back() = '"';
    return HttpReply::json(std::move(body));
}

HttpReply BridgeFake::answer(const RecordedRequest& request) {
    const std::string_view path = path_of(request.target);
    std::lock_guard lock(mu_);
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
