/*
 * Reads and saves the account profile, kept as JSON text under one settings key. Saving normalizes
 * the profile, stores its text, then emits that same text as an event and returns it, so store,
 * listeners and caller hold identical JSON. Reading does not normalize: it returns a usable stored
 * profile or else the default one.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/platform.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_rules::PlanAccount;
using kx_storage::SqliteStore;

constexpr std::string_view kSettingsStore = "settings store";
// A percentage, used both in the default profile and in place of a risk that is missing or out of
// range.
constexpr double kDefaultMaxRiskPct = 2.0;

struct GetProfileArgs {
    std::shared_ptr<SqliteStore> store;
};

struct SaveProfileArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    PlanAccount profile;
};

// Used on save and on read, so both agree on which equity counts. NaN and the infinities fail the
// first test, zero and negative values the second.
bool valid_equity(double equity) {
    return std::isfinite(equity) && equity > 0;
}

} // namespace

template <>
inline constexpr auto args_table<GetProfileArgs> = std::tuple{needs("monitor", &GetProfileArgs::store)};

template <>
inline constexpr auto args_table<SaveProfileArgs> =
    std::tuple{needs("app", &SaveProfileArgs::app), needs("monitor", &SaveProfileArgs::store),
               arg("profile", &SaveProfileArgs::profile)};

PlanAccount default_account_profile() {
    return {10000.0, "USD", kDefaultMaxRiskPct};
}

// Works on its own copy. Only a bad equity refuses the profile; currency and risk are repaired
// instead. For example, equity 1234.567, currency " eur " and risk 150 come out as 1234.57, "EUR"
// and 2.0.
tl::expected<PlanAccount, std::string> normalized_account_profile(PlanAccount profile) {
    const auto refused = tl::unexpected(std::string("Account equity must be a positive number"));
    if (!valid_equity(profile.equity))
        return refused;
    // This view points into profile.currency. The next statement builds the new string in full
    // before it replaces the old one, and the view is not read after that.
    const std::string_view currency = kx_model::trim_unicode_space(profile.currency);
    profile.currency = currency.empty() ? std::string("USD") : kx_model::unicode_upper(currency);
    const auto& risk = profile.max_risk_pct;
    // Valid risks lie above 0 and up to 100, with 100 itself kept.
    if (!risk || !std::isfinite(*risk) || *risk <= 0 || *risk > 100)
        profile.max_risk_pct = kDefaultMaxRiskPct;
    // Rounds to whole cents. The product can overflow to infinity for a huge equity such as 1e307,
    // and the second check then refuses it as well.
    profile.equity = std::round(profile.equity * 100) / 100;
    // An equity below half a cent rounds to nothing, which would read back as no profile.
    if (!valid_equity(profile.equity))
        return refused;
    return profile;
}

namespace {

// The stored profile when it reads and its equity is valid, as stored; otherwise the default.
rt::Task<Outcome<IpcReply>> get_plan_account_profile(std::shared_ptr<Invocation>, GetProfileArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store)] { return store->get_app_setting(kAccountProfileSettingKey); },
        kSettingsStore);
    KX_CO_TRY_ASSIGN(stored, co_await std::move(task));
    if (stored) {
        // Text that does not parse and a profile with a bad equity both fall through to the
        // default, without an error and without touching the stored text. Currency and risk are
        // not checked here.
        if (auto profile = kx_model::json::from_text<PlanAccount>(*stored);
            profile && valid_equity(profile->equity))
            co_return IpcReply::json(profile->body());
    }
    co_return IpcReply::json(default_account_profile().body());
}

rt::Task<Outcome<IpcReply>> save_plan_account_profile(std::shared_ptr<Invocation>, SaveProfileArgs a) {
    auto profile = normalized_account_profile(std::move(a.profile));
    if (!profile)
        co_return rejection(profile.error());
    // Kept in a variable because it is used three times: the closure takes a copy, the event reads
    // it and the reply finally moves it.
    std::string body = profile->body();
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), text = body] {
            return store->set_app_setting(kAccountProfileSettingKey, text);
        },
        kSettingsStore);
    KX_CO_TRY(co_await std::move(task));
    // Emitted only after the setting was written. The event carries the full profile, so listeners
    // need not read it back.
    a.app->emit(kAccountProfileChangedEvent, body);
    co_return IpcReply::json(std::move(body));
}

} // namespace

void register_plan_account_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<GetProfileArgs>("get_plan_account_profile", get_plan_account_profile);
    dispatcher.add_async<SaveProfileArgs>("save_plan_account_profile", save_plan_account_profile);
}

} // namespace nuvor_desktop
