/*
 * Answers HTTP requests from data a test has loaded, in the JSON shapes of a market data service.
 * The constructor hooks answer() into the server; answer() first hands out a queued failure for
 * the path, then routes to klines, quotes or suggestions, and ends in a 404. Setters and answers
 * share mu_, so a test can change the data between requests. Recorded requests can be read back by
 * path and taken apart with query_of(), the same parser the answers use.
 */
#include "testkit/eastmoney_fake.hpp"

#include <algorithm>
#include <charconv>

#include "kx_model/text.hpp"

namespace testkit {

namespace {

using kx_model::hex_digit_value;

// Undoes percent escapes: "%2C" becomes 2 * 16 + 12 = 44, a comma. A '%' without two hex digits
// after it is copied as it stands, and '+' is not turned into a space.
std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
            hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Gives 0 when the key is absent, has no leading digits or overflows 32 bits, since from_chars
// leaves v untouched on failure. Trailing text is ignored, so "12x" reads as 12.
std::uint32_t number(const std::map<std::string, std::string>& q, const std::string& key) {
    const auto it = q.find(key);
    std::uint32_t v = 0;
    if (it != q.end())
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    return v;
}

// "2024-01-02 09:31,..." -> "20240102"
std::string row_date(std::string_view row) {
    std::string out;
    for (const char c : row.substr(0, 10)) {
        if (c != '-')
            out.push_back(c);
    }
    return out;
}

// Without a '?' find() returns npos and substr() keeps the whole target.
std::string path_of(const RecordedRequest& r) {
    return r.target.substr(0, r.target.find('?'));
}

} // namespace

EastmoneyFake::EastmoneyFake() {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void EastmoneyFake::set_klines(std::string secid, std::uint32_t klt, std::uint32_t fqt,
                               std::vector<std::string> rows, std::optional<std::uint32_t> decimal) {
    // Sorted by their text, which sorts them by time.
    std::sort(rows.begin(), rows.end());
    std::lock_guard lock(mu_);
    series_[{std::move(secid), klt, fqt}] = {std::move(rows), decimal};
}

void EastmoneyFake::set_suggest(std::string input, std::string body) {
    std::lock_guard lock(mu_);
    suggest_[std::move(input)] = std::move(body);
}

void EastmoneyFake::set_quote(std::string secid, std::string row) {
    std::lock_guard lock(mu_);
    quotes_[std::move(secid)] = std::move(row);
}

// Queues one reply for one request. Replies for the same path go out in the order they were
// queued, and other paths are not held up by them.
void EastmoneyFake::fail_next(std::string_view path, HttpReply reply) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::string(path), std::move(reply));
}

std::vector<RecordedRequest> EastmoneyFake::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (path_of(r) == path)
            out.push_back(std::move(r));
    }
    return out;
}

std::map<std::string, std::string> EastmoneyFake::query_of(const RecordedRequest& request) {
    std::map<std::string, std::string> out;
    const auto q = request.target.find('?');
    if (q == std::string::npos)
        return out;
    std::string_view rest = std::string_view(request.target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // emplace keeps the first value when a key comes twice. A pair without '=' becomes a key
        // with an empty value.
        out.emplace(decode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

HttpReply EastmoneyFake::rate_limited(int retry_after_s) {
    HttpReply r = HttpReply::json(R"({"rc":429})", 429);
    r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return r;
}

HttpReply EastmoneyFake::unavailable() {
    return HttpReply::json(R"({"rc":503})", 503);
}

HttpReply EastmoneyFake::html() {
    HttpReply r;
    r.headers.emplace_back("Content-Type", "text/html");
    r.body = "<html><body>Service busy</body></html>";
    return r;
}

HttpReply EastmoneyFake::hang() {
    HttpReply r;
    r.hang = true;
    return r;
}

HttpReply EastmoneyFake::answer(const RecordedRequest& request) {
    const std::string path = path_of(request);
    {
        std::lock_guard lock(mu_);
        const auto it =
            std::find_if(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == path; });
        if (it != failures_.end()) {
            HttpReply r = std::move(it->second);
            failures_.erase(it);
            return r;
        }
    }
    const auto query = query_of(request);
    if (path == kKlinePath)
        return klines(query);
    if (path == kQuotePath)
        return quotes(query);
    if (path == kSuggestPath) {
        std::lock_guard lock(mu_);
        // The key is the decoded input, so set_suggest() takes plain text and not its escaped
        // form.
        const auto it = suggest_.find(query.count("input") ? query.at("input") : "");
        return HttpReply::json(it != suggest_.end() ? it->second
                                                    : R"({"QuotationCodeTable":{"Data":null,"Status":0}})");
    }
    return HttpReply::json("{}", 404);
}

HttpReply EastmoneyFake::klines(const std::map<std::string, std::string>& q) const {
    const std::string secid = q.count("secid") ? q.at("secid") : "";
    const std::string end = q.count("end") ? q.at("end") : "";
    const std::uint32_t lmt = number(q, "lmt");
    std::lock_guard lock(mu_);
    const auto it = series_.find({secid, number(q, "klt"), number(q, "fqt")});
    if (it == series_.end())
        return HttpReply::json(R"({"rc":0,"data":null})");
    const auto& rows = it->second.first;
    std::size_t last = 0;
    // Rows are in time order, so the scan can stop at the first one dated after end. Dates compare
    // as text, and a missing end therefore matches no dated row.
    while (last < rows.size() && row_date(rows[last]) <= end)
        ++last;
    // Keeps the newest lmt rows up to end: with last = 5 and lmt = 2, first is 3 and rows 3 and 4
    // go out. An lmt of 0 or a missing one gives an empty list.
    const std::size_t first = last > lmt ? last - lmt : 0;
    // Drops the part before the dot: "1.600000" gives "600000". Without a dot find() returns npos,
    // npos + 1 wraps to 0 and the whole secid stays.
    std::string body = R"({"rc":0,"data":{"code":")" + secid.substr(secid.find('.') + 1) + "\"";
    if (it->second.second)
        body += ",\"decimal\":" + std::to_string(*it->second.second);
    body += ",\"klines\":[";
    for (std::size_t i = first; i < last; ++i) {
        if (i != first)
            body += ',';
        body += '"' + rows[i] + '"';
    }
    body += "]}}";
    return HttpReply::json(std::move(body));
}

HttpReply EastmoneyFake::quotes(const std::map<std::string, std::string>& q) const {
    std::string_view secids = q.count("secids") ? std::string_view(q.at("secids")) : std::string_view();
    std::string rows;
    std::size_t total = 0;
    std::lock_guard lock(mu_);
    while (!secids.empty()) {
        const auto comma = secids.find(',');
        const auto it = quotes_.find(std::string(secids.substr(0, comma)));
        // Unknown secids are skipped, so total counts the rows sent and not the ids asked for. An
        // id listed twice is sent twice.
        if (it != quotes_.end()) {
            if (total++ != 0)
                rows += ',';
            rows += it->second;
        }
        if (comma == std::string_view::npos)
            break;
        secids.remove_prefix(comma + 1);
    }
    return HttpReply::json(R"({"rc":0,"data":{"total":)" + std::to_string(total) + R"(,"diff":[)" + rows +
                           "]}}");
}

} // namespace testkit
