/*
 * Teaches the JSON layer to read and write the venue records. The Codec specializations at the end
 * are what json::from_text reaches for these types. The envelope and the exchange information are
 * driven by constexpr member tables, while the ticker row is read by hand because two keys can
 * feed one field. A contract row is read as a whole JSON value and reduced at once to its catalog
 * fields.
 */
#pragma once
// The readers of the venues' answers: the envelope over any payload, the ticker row with its
// aliases, and the exchange information read one contract at a time.

#include "kx_adapters/crypto/exchange_rest/records.hpp"

#include "kx_model/json.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace kx_adapters::exchange_rest::codecs {

namespace json = kx_model::json;

// "data" may be missing from the object form but not from the three-element array form.
template <class T>
constexpr json::Member<Envelope<T>> data_member() {
    json::Member<Envelope<T>> m = json::field<&Envelope<T>::data>("data");
    // Without this an error answer that carries only a code and a message would fail to parse, and
    // its result code would never be looked at.
    m.required = false;
    return m;
}

template <class T>
inline constexpr json::Member<Envelope<T>> envelope_members[] = {
    json::field<&Envelope<T>::code>("code"),
    json::field<&Envelope<T>::msg>("msg"),
    data_member<T>(),
};

template <class T>
inline constexpr json::RecordDesc<Envelope<T>> envelope_desc{"Response", envelope_members<T>};

inline constexpr json::Member<ExchangeInfo> info_members[] = {
    json::field<&ExchangeInfo::symbols>("symbols"),
};
inline constexpr json::RecordDesc<ExchangeInfo> info_desc{"ExchangeInfo", info_members};

// The ticker row's keys: (key, field slot).
inline constexpr std::array<std::pair<std::string_view, std::uint8_t>, 13> kTickerKeys{{
    {"sodUtc0", 0},
    {"openUtc", 0},
    {"symbol", 1},
    {"instId", 1},
    {"lastPr", 2},
    {"last", 2},
    {"open", 3},
    {"open24h", 3},
    {"baseVolume", 4},
    {"vol24h", 4},
    {"quoteVolume", 5},
    {"volCcy24h", 5},
    {"ts", 6},
}};
// Indexed by slot, so the order must follow the slot numbers in kTickerKeys. Errors use these
// names even when the row used the other alias: a second "last" is reported as `lastPr`.
inline constexpr std::array<std::string_view, 7> kTickerFirstKeys{
    "sodUtc0", "symbol", "lastPr", "open", "baseVolume", "quoteVolume", "ts"};

template <class Src>
void read_ticker(Src& s, Ticker& out) {
    // Bit n is set once a key of slot n has been met.
    unsigned seen = 0;
    // For each slot exactly one of the two tables holds a pointer: 1, 2, 3 and 6 are required, 0,
    // 4 and 5 optional. The read below relies on that when it dereferences the optional entry.
    std::string* required[7] = {nullptr, &out.symbol, &out.last, &out.open, nullptr, nullptr, &out.ts};
    std::optional<std::string>* optional[7] = {&out.sod_utc0,    nullptr,           nullptr, nullptr,
                                               &out.base_volume, &out.quote_volume, nullptr};
    json::for_each_member(s, "struct Ticker", [&](std::string_view key) {
        int slot = -1;
        for (const auto& [k, at] : kTickerKeys) {
            if (k == key) {
                slot = at;
                break;
            }
        }
        if (slot < 0) {
            // The value of an unknown key must still be consumed, or the reader would not stand at
            // the next member.
            s.skip_value();
            return;
        }
        // Aliases share a bit, so "lastPr" and "last" in one row count as a duplicate although the
        // keys differ: both are slot 2.
        if (seen & (1u << slot))
            s.fail("duplicate field `" + std::string(kTickerFirstKeys[static_cast<std::size_t>(slot)]) + "`");
        seen |= 1u << slot;
        if (required[slot]) {
            s.read_string(*required[slot]);
        } else if (!s.try_null()) {
            // A null leaves the optional field empty but still marks the slot as seen.
            optional[slot]->emplace();
            s.read_string(**optional[slot]);
        }
    });
    // Checked after the whole object, since the keys may come in any order. The list must name the
    // slots that have a pointer in the required table.
    for (std::size_t slot : {1u, 2u, 3u, 6u})
        if (!(seen & (1u << slot)))
            s.fail("missing field `" + std::string(kTickerFirstKeys[slot]) + "`");
}

} // namespace kx_adapters::exchange_rest::codecs

namespace kx_model::json {

template <class T>
struct Codec<kx_adapters::exchange_rest::Envelope<T>>
    : RecordCodec<kx_adapters::exchange_rest::Envelope<T>,
                  kx_adapters::exchange_rest::codecs::envelope_desc<T>> {};

template <>
struct Codec<kx_adapters::exchange_rest::ExchangeInfo>
    : RecordCodec<kx_adapters::exchange_rest::ExchangeInfo, kx_adapters::exchange_rest::codecs::info_desc> {};

template <>
struct Codec<kx_adapters::exchange_rest::ContractRow> {
    template <class Src>
    static void read(Src& s, kx_adapters::exchange_rest::ContractRow& out) {
        // A refused row leaves fields empty instead of failing the read, so one unlisted contract
        // does not cost the whole list.
        out.fields = kx_adapters::exchange_rest::contract_fields(s.read_value());
    }
    // Rows are only read; what a row held beyond its catalog fields is gone, so it is written
    // as null.
    static void write(Writer& w, const kx_adapters::exchange_rest::ContractRow&) { w.null(); }
};

template <>
struct Codec<kx_adapters::exchange_rest::Ticker> {
    template <class Src>
    static void read(Src& s, kx_adapters::exchange_rest::Ticker& out) {
        kx_adapters::exchange_rest::codecs::read_ticker(s, out);
    }
    // Writes the first alias of each slot, and an absent optional as null, which read_ticker turns
    // back into an absent one.
    static void write(Writer& w, const kx_adapters::exchange_rest::Ticker& t) {
        const auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
            w.key(key);
            if (v)
                w.string(*v);
            else
                w.null();
        };
        w.begin_object();
        opt("sodUtc0", t.sod_utc0);
        w.key("symbol");
        w.string(t.symbol);
        w.key("lastPr");
        w.string(t.last);
        w.key("open");
        w.string(t.open);
        opt("baseVolume", t.base_volume);
        opt("quoteVolume", t.quote_volume);
        w.key("ts");
        w.string(t.ts);
        w.end_object();
    }
};

} // namespace kx_model::json
