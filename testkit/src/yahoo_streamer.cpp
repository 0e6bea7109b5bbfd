/*
 * Hand-encodes pricing messages in protobuf wire format and feeds them to clients of a scripted
 * WebSocket server. A message goes through encode(), then base64 in frame(), and push() broadcasts
 * the result as text. The other push calls bypass that encoding, so a test can send arbitrary
 * payloads. Connection behaviour is chosen by handing the server a script, while the waits and
 * counters read back what it has recorded.
 */
#include "testkit/yahoo_streamer.hpp"

#include <bit>

namespace testkit {

namespace pb {

// Emits seven bits per byte, lowest group first, with the high bit marking that more follow: 300
// becomes AC 02. The do-while makes zero yield one 00 byte instead of an empty string.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        auto b = static_cast<std::uint8_t>(v & 0x7f);
        v >>= 7;
        if (v)
            b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}

std::string key(std::uint32_t field, std::uint32_t wire) {
    return varint((static_cast<std::uint64_t>(field) << 3) | wire);
}

// Interleaves signs so small negatives stay short: 0, -1, 1, -2 map to 0, 1, 2, 3. The right shift
// copies the sign bit, giving an all-ones mask for negatives; the left shift is done unsigned to
// avoid signed overflow.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Shifting out the low byte first gives little-endian output on any host: 1.0f (3F800000) becomes
// 00 00 80 3F.
std::string f32(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through uint8_t stops a signed char of 0x80 or above from sign-extending over its
        // neighbours' bits.
        const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(alphabet[(n >> s) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two leftover bytes are padded to a full group of four: "M" gives "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace pb

// Tests presence, not value, so a field set to zero is still written.
std::string PricingMessage::encode() const {
    std::string out;
    if (id)
        out += pb::key(1, 2) + pb::varint(id->size()) + *id;
    if (price)
        out += pb::key(2, 5) + pb::f32(*price);
    // time_raw wins over time and skips zigzag, so a test controls the exact varint sent.
    if (time_raw)
        out += pb::key(3, 0) + pb::varint(*time_raw);
    else if (time)
        out += pb::key(3, 0) + pb::varint(pb::zigzag(*time));
    if (market_hours)
        out += pb::key(7, 0) + pb::varint(*market_hours);
    if (change_percent)
        out += pb::key(8, 5) + pb::f32(*change_percent);
    if (day_volume)
        out += pb::key(9, 0) + pb::varint(pb::zigzag(*day_volume));
    if (change)
        out += pb::key(12, 5) + pb::f32(*change);
    // The trailer is appended verbatim, with no key or length added.
    return out + trailer;
}

std::string PricingMessage::frame() const {
    return pb::base64(encode());
}

YahooStreamer::YahooStreamer(Tls tls) : server_(tls == Tls::On ? WsServer::Tls::On : WsServer::Tls::Off) {}

std::string YahooStreamer::url() const {
    return server_.url("/?version=2");
}

void YahooStreamer::decline(int status) {
    server_.set_script({.decline_status = status});
}

void YahooStreamer::close_after_handshake() {
    server_.set_script({.then = WsScript::Then::Close});
}

void YahooStreamer::reset_after_handshake() {
    server_.set_script({.then = WsScript::Then::Reset});
}

void YahooStreamer::reset_after_subscribe() {
    // The reply ignores the message text, so it need not be a valid subscription.
    server_.set_script(
        {.reply = [](const std::string&) { return std::vector<WsPush>{WsPush::of(WsPush::Kind::Reset)}; }});
}

void YahooStreamer::go_silent() {
    server_.set_script({.then = WsScript::Then::Silent});
}

void YahooStreamer::stay() {
    server_.set_script({});
}

void YahooStreamer::push(const PricingMessage& m) {
    server_.broadcast(m.frame());
}

void YahooStreamer::push_text(const std::string& text) {
    server_.broadcast(text);
}

void YahooStreamer::push_binary(const std::string& bytes) {
    server_.broadcast_binary(bytes);
}

void YahooStreamer::push_oversized(std::size_t bytes) {
    // The size counts characters in the text payload, before any base64 decoding.
    server_.broadcast(std::string(bytes, 'A'));
}

std::vector<std::string> YahooStreamer::subscriptions() const {
    return server_.received();
}

bool YahooStreamer::wait_for_subscriptions(std::size_t n, std::chrono::milliseconds timeout) const {
    // Counts messages, not symbols: one message naming several symbols counts once.
    return server_.wait_for_messages(n, timeout);
}

std::size_t YahooStreamer::connections() const {
    return server_.handshakes().size();
}

bool YahooStreamer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.wait_for_handshakes(n, timeout);
}

bool YahooStreamer::wait_for_closes(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.wait_for_closes(n, timeout);
}

} // namespace testkit
