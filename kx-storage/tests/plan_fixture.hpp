#pragma once

// A store on a fresh file with plans, states and signals to put into it.

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/paths.hpp>

#include "kx_model/json.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/signal.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/plan_store.hpp"
#include "store_fixture.hpp"

namespace kx_storage::testing {

class PlanStoreTest : public StoreTest {
protected:
    static std::string rules_file(const std::string& name) {
        std::ifstream in(nuvor_testing::source_path(("testdata/rules/" + name).c_str()), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A valid plan (short, evaluated on every tick, no exits) under the given id.
    static kx_rules::TradePlan plan(const std::string& id = "p1") {
        auto p = kx_model::json::from_text<kx_rules::TradePlan>(rules_file("plan_minimal.json")).value();
        p.id = id;
        p.enabled = true;
        return p;
    }

    // A signal of the plan `plan_id` at `at_ms`.
    static kx_rules::Signal signal(const std::string& plan_id = "p1",
                                   std::int64_t at_ms = 1'700'000'000'500) {
        auto s = kx_model::json::from_text<kx_rules::Signal>(rules_file("signal_minimal.json")).value();
        s.plan_id = plan_id;
        s.at_ms = at_ms;
        return s;
    }

    // The state of a plan whose entry has fired.
    static kx_rules::PlanState managing() {
        kx_rules::PlanState s;
        s.stage = kx_rules::Stage::Managing;
        s.open_qty = 1.0;
        s.total_entered_qty = 1.0;
        s.avg_entry_price = 99.5;
        s.last_entry_ms = 1'700'000'000'500;
        return s;
    }

    PlanStore& plans() { return store(); }

    // Saves a new plan; gives its revision.
    std::int64_t add(const kx_rules::TradePlan& p) {
        auto saved = plans().save_plan(p, std::nullopt, false);
        EXPECT_TRUE(saved) << saved.error().message();
        return saved.value_or(-1);
    }

    // The stored record of plan `id`.
    PlanRecord record(const std::string& id = "p1") {
        auto all = plans().plans();
        EXPECT_TRUE(all) << all.error().message();
        if (all) {
            for (auto& r : *all)
                if (r.plan.id == id)
                    return r;
        }
        ADD_FAILURE() << "no plan " << id;
        return {};
    }

    // Commits `state` (and signals) on the stored record of `id`, as the monitor would.
    std::optional<std::vector<HistoryItem>> commit(const std::string& id, const kx_rules::PlanState& state,
                                                   std::vector<kx_rules::Signal> signals = {},
                                                   std::optional<EvaluationMarks> marks = std::nullopt) {
        auto done = plans().commit_evaluation(record(id), state, signals, marks);
        EXPECT_TRUE(done) << done.error().message();
        return done.value_or(std::nullopt);
    }

    // The row of plan `id` as "state stage|progress|evaluated_ms|evaluated_bar|heartbeat_ms|feed_phase".
    std::string row(const std::string& id = "p1") {
        return raw().one("SELECT json_extract(state_json,'$.stage'),progress,evaluated_ms,evaluated_bar,"
                         "heartbeat_ms,feed_phase FROM trade_plans WHERE id='" +
                         id + "'");
    }

    // Every row of the three plan tables, for checking that a failure changed nothing.
    std::vector<std::string> tables() {
        std::vector<std::string> out;
        for (const char* sql :
             {"SELECT * FROM trade_plans ORDER BY revision", "SELECT * FROM plan_signals ORDER BY id",
              "SELECT * FROM plan_coverage ORDER BY id"}) {
            auto rows = raw().rows(sql);
            out.insert(out.end(), rows.begin(), rows.end());
            out.emplace_back("--");
        }
        return out;
    }
};

template <class T>
std::string error_text(const StorageResult<T>& r) {
    return r ? std::string("<ok>") : r.error().message();
}

} // namespace kx_storage::testing
