// Feeds arbitrary bytes to the readers of trade plans, plan states, signals and conditions.
// Whatever reads must write a text that reads back equal, and the parsed value of the input must
// read to the same record; whatever fails must fail with a message placed inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kx_model/json.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/signal.hpp"
#include "kx_rules/trade_plan.hpp"

namespace json = kx_model::json;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

template <class T>
void round_trip(std::string_view text, const json::Result<json::Value>& parsed) {
    const auto read = json::from_text<T>(text);
    if (!read) {
        check(!read.error().message.empty());
        check(read.error().column <= text.size());
    } else {
        // Numbers read from text are finite, so the written text reads back equal.
        const auto written = json::try_to_text(*read);
        check(written.has_value());
        const auto back = json::from_text<T>(*written);
        check(back.has_value() && *back == *read);
        check(json::to_text(*back) == *written);
    }
    if (!parsed)
        return;
    const auto from_value = json::from_value<T>(*parsed);
    // A repeated key fails the text but keeps one value in the parsed form, so only text that
    // reads must read the same from its value.
    if (read)
        check(from_value.has_value() && *from_value == *read);
    if (from_value) {
        const auto back = json::from_text<T>(json::to_text(*from_value));
        check(back.has_value() && *back == *from_value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(text);
    round_trip<kx_rules::TradePlan>(text, parsed);
    round_trip<kx_rules::PlanState>(text, parsed);
    round_trip<kx_rules::Signal>(text, parsed);
    round_trip<kx_rules::Condition>(text, parsed);
    if (const auto plan = json::from_text<kx_rules::TradePlan>(text)) {
        (void)plan->validate();
        (void)kx_rules::extract_condition_fixed_price(plan->logic);
        // Every operation on a condition that was read stays within its depth.
        kx_rules::ValueSnapshot values;
        for (const auto& r : plan->references())
            values.emplace(r, 1.0);
        kx_rules::SequenceSteps steps;
        for (int i = 0; i < 3; ++i)
            (void)plan->logic.evaluate(values, values, steps, "0", 0.5, 1.5);
        (void)plan->logic.has_inputs(values, {});
        (void)plan->has_supported_references();
    }
    return 0;
}
