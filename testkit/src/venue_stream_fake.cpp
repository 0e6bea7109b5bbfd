/*
 * Plays the streaming side of an exchange by giving the WebSocket server a reply function that
 * answers pings, confirms or refuses subscriptions and then sends the prepared pushes. Each setter
 * changes the stored state under mu_ and has script() build and install the function anew. A
 * connection keeps the script it started with, so settings should be made before the client
 * connects. The static builders produce candle messages to use as pushes.
 */
#include "testkit/venue_stream_fake.hpp"

#include "numbers.hpp"

#include "kx_model/json.hpp"

#include <fmt/format.h>

namespace testkit {

using detail::num;

namespace {} // namespace

VenueStreamFake::VenueStreamFake() {
    script();
}

void VenueStreamFake::set_after_subscribe(std::vector<WsPush> pushes) {
    {
        std::lock_guard lock(mu_);
        after_ = std::move(pushes);
    }
    script();
}

void VenueStreamFake::refuse(const std::string& instrument) {
    {
        std::lock_guard lock(mu_);
        refused_.insert(instrument);
    }
    script();
}

void VenueStreamFake::script() {
    WsScript s;
    std::vector<WsPush> after;
    std::set<std::string> refused;
    {
        std::lock_guard lock(mu_);
        after = after_;
        refused = refused_;
    }
    // Captures copies, so the function needs no lock when the server thread calls it and is
    // unaffected by later setter calls.
    s.reply = [after, refused](const std::string& message) {
        std::vector<WsPush> out;
        // The keep-alive is plain text, not JSON, so it has to be caught before parsing.
        if (message == "ping")
            return std::vector<WsPush>{WsPush::text("pong")};
        auto parsed = kx_model::json::parse(message);
        const auto* op = parsed ? parsed->find("op") : nullptr;
        const auto* args = parsed ? parsed->find("args") : nullptr;
        // Anything else, unreadable JSON and other operations included, gets no answer.
        if (!op || !op->is_string() || op->as_string() != "subscribe" || !args || !args->is_array())
            return out;
        // Confirmations follow the order of the arguments. A refused instrument ends the answer:
        // for A, refused B and C the client gets a confirmation for A and an error for B, but
        // nothing for C and none of the prepared pushes.
        for (const auto& arg : args->as_array()) {
            const auto* inst = arg.find("instId");
            if (inst && inst->is_string() && refused.contains(inst->as_string())) {
                out.push_back(WsPush::text(
                    fmt::format(R"({{"event":"error","code":"60018","msg":"Wrong URL or channel:{}"}})",
                                inst->as_string())));
                return out;
            }
            out.push_back(WsPush::text(
                fmt::format(R"({{"event":"subscribe","arg":{}}})", kx_model::json::to_text(arg))));
        }
        // Added once per accepted message, however many channels it names.
        out.insert(out.end(), after.begin(), after.end());
        return out;
    };
    ws_.set_script(std::move(s));
}

std::string VenueStreamFake::okx_candle(const std::string& channel, const std::string& instrument,
                                        const kx_model::Bar& b, bool confirmed) {
    // The last field marks a finished candle with "1" and one still forming with "0".
    return fmt::format(
        R"({{"arg":{{"channel":"{}","instId":"{}"}},"data":[["{}","{}","{}","{}","{}","{}","0","0","{}"]]}})",
        channel, instrument, b.time, num(b.open), num(b.high), num(b.low), num(b.close), num(b.volume),
        confirmed ? "1" : "0");
}

std::string VenueStreamFake::bitget_candle(const std::string& product_type, const std::string& channel,
                                           const std::string& instrument, const kx_model::Bar& b,
                                           bool snapshot) {
    // The message's own timestamp repeats the bar's time.
    return fmt::format(R"({{"action":"{}","arg":{{"instType":"{}","channel":"{}","instId":"{}"}},)"
                       R"("data":[["{}","{}","{}","{}","{}","{}","0","0"]],"ts":{}}})",
                       snapshot ? "snapshot" : "update", product_type, channel, instrument, b.time,
                       num(b.open), num(b.high), num(b.low), num(b.close), num(b.volume), b.time);
}

} // namespace testkit
