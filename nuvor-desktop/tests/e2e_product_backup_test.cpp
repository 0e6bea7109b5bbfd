// The product walk's backup step on its own: a program on the loopback world is given, through
// its commands and its chart, what a user's workspace holds (a TrendLine and a Fib on 600519 1d
// in QFQ, a watchlist group, a saved layout, a trade plan and a journal entry) and what must
// never leave the machine in a backup (a webhook push channel with its secret, a market API
// key); then the step carries the backup to a fresh folder under a moved forward basis.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_product_backup.hpp"
#include "e2e_support.hpp"
#include "e2e_world.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::e2e_product_backup_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;

constexpr const char* kMoutai = "CN:SSE:600519";
constexpr const char* kWebhookSecret = "whsec-carry-7f3a91d2";
constexpr const char* kMarketKey = "fh-key-carry-20c4e8b6";

// The poll prelude, the page hook as `h` and the active pane's bars as `buffer()`.
std::string script(const std::string& body) {
    return std::string(e2e::kPagePoll) + e2e::kPageFields +
           "const h = window.__NUVOR_TEST__;"
           "const buffer = () => $('.kx-pane.active .kx-pane-plot').__kxEngine.buffer;" +
           body;
}

class E2eProductBackup : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& home : {home_, fresh_}) {
            fs::remove_all(home);
            fs::create_directories(home);
        }
        fs::create_directories(shots_);
    }

    json::Value run(e2e::Program& p, const std::string& body) {
        const std::string r = p.eval(script(body));
        const json::Value v = e2e::ok_of(r);
        EXPECT_FALSE(v.is_null()) << r;
        return v;
    }

    const fs::path home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-backup-home";
    const fs::path fresh_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-backup-fresh";
    const fs::path shots_ = fs::path(NUVOR_SHOT_DIR) / "e2e-product-backup";
    e2e::World world_{e2e::unix_now_ms()};
};

TEST_F(E2eProductBackup, AWorkspaceCarriedToAFreshFolderKeepsItsDrawingsOnTheirCandlesAndNoSecret) {
    const fs::path first_stderr = home_ / "standard-error.log";
    auto first = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, world_.environment(), first_stderr);
    ASSERT_TRUE(first->wait_ready()) << "the interface did not come up";
    run(*first, "await until(() => $('.kx-app')?.dataset.onboarding === 'open', 'no onboarding');"
                "await click('[data-action=\"onboarding-connect\"]');"
                "return await until(() => !$('.kx-onboarding'), 'onboarding stays')");

    // The drawings as the walk places them: on closes of 600519's bars before its dividend.
    const json::Value drawn = run(
        *first,
        fmt::format("h.open('{0}', '1d'); h.setAdjustment('QFQ');"
                    "await h.waitFor('{0}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                    "const t = buffer().timestamps; const n = buffer().length;"
                    "const c = (i) => ({{time: t[n - i], price: h.candle(t[n - i]).close}});"
                    "await h.draw('TrendLine', [c(90), c(70)]); await h.draw('Fib', [c(85), c(65)]);"
                    "await until(async () => (await ipc('list_drawings', {{symbolId: '{0}'}})).length === 2,"
                    " 'not stored'); return h.drawings().stored.map(d => d.kind)",
                    kMoutai));
    ASSERT_EQ(json::to_text(drawn), R"(["TrendLine","Fib"])");

    // The rest of the workspace through the program's commands, as its views send them.
    run(*first,
        fmt::format(
            "await ipc('save_watchlist_group', {{group: {{id: 'wl-carry', name: 'Carried', sortOrder: 9,"
            " symbols: ['{0}', 'US:NASDAQ:AAPL'], updatedAtMs: 0}}, sourceWindowId: 'main'}});"
            "await ipc('save_workspace_layout', {{layout: {{id: 'layout-carry', name: 'A-share desk',"
            " isActive: false, payloadJson: JSON.stringify({{tabs: []}}), updatedAtMs: 0}}}});"
            "await ipc('save_trade_plan', {{plan: {{id: 'p-moutai', name: 'Moutai pullback', enabled: false,"
            " scope: {{symbol: '{0}', timeframe: '1d', adjustment: 'QFQ'}}, side: 'LONG',"
            " evaluationMode: 'ON_BAR_CLOSE', exitMode: 'SAMPLED_PRICE', triggerPolicy: {{repeat: 'ONCE'}},"
            " logic: {{type: 'LT', left: {{ref: 'price:last'}}, right: {{value: 1400}}, toleranceAbs: 0,"
            " tolerancePct: 0}}, initialQty: 100, scaleIns: [], stopLoss: {{value: 1300}}, takeProfits: [],"
            " sound: 'default'}}, expectedRevision: null, restart: false}});"
            "await ipc('upsert_journal_entry', {{entry: {{id: 'j-carry', planId: 'p-moutai', symbol: '{0}',"
            " timeframe: '1d', side: 'LONG', planName: 'Moutai pullback', accountSize: null, currency: 'CNY',"
            " thesis: 'Dividend season', planSnapshot: null, executions: [], entryPrice: null,"
            " exitPrice: null, plannedSl: null, plannedTp: null, realizedPnl: null, accountReturnPct: null,"
            " outcome: 'OPEN', rMultiple: null, holdingHigh: null, holdingLow: null, deviations: [],"
            " tags: [], notes: 'carried over', snapshotDataUrl: null, openedAtMs: Date.now(),"
            " closedAtMs: null, updatedAtMs: 0}}}});"
            "await ipc('save_notification_channel', {{channel: {{id: 'hook-carry', kind: 'WEBHOOK',"
            " name: 'Desk hook', enabled: true, configJson: JSON.stringify({{url:"
            " 'http://127.0.0.1:9/nuvor-alert', secret: '{1}'}}), updatedAtMs: 0}}}});"
            "await ipc('update_provider_config', {{providerId: 'us-finnhub', enabled: false, apiKey: "
            "'{2}'}});"
            "return true",
            kMoutai, kWebhookSecret, kMarketKey));

    // What must stay behind is there to stay behind.
    EXPECT_EQ(
        json::to_text(run(*first, "const c = await ipc('list_notification_channels', {});"
                                  "const s = await ipc('list_provider_statuses', {});"
                                  "return [c.map(x => x.id), s.filter(x => x.hasApiKey).map(x => x.id)]")),
        R"([["hook-carry"],["us-finnhub"]])");

    e2e::backup_to_a_fresh_folder({*first,
                                   home_,
                                   world_,
                                   fresh_,
                                   shots_,
                                   {kWebhookSecret, kMarketKey},
                                   first_stderr,
                                   {world_.cn_days.size() - 10, 1500}});

    const int status = first->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    first.reset();
    e2e::expect_no_secret_in(first_stderr, {kWebhookSecret, kMarketKey});
}

} // namespace
} // namespace nuvor_desktop::e2e_product_backup_test
