#pragma once

// The trade journal and the default account profile of new plans, as the interface edits them.
//
// list_journal_entries, upsert_journal_entry and delete_journal_entry each run one journal store
// operation on the blocking pool; the two that change the journal announce "journal-changed"
// (no payload) to every window once the store has the change. get_plan_account_profile reads the
// profile from the application setting "plan_account_profile_v1" (the default profile when none
// valid is stored); save_plan_account_profile checks and normalises it, stores it and announces
// "account-profile-changed" with the stored profile. All five reach the store the plan monitor
// shares, registered under "monitor".

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_rules/plan_members.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

inline constexpr std::string_view kJournalChangedEvent = "journal-changed";
inline constexpr std::string_view kAccountProfileChangedEvent = "account-profile-changed";
inline constexpr std::string_view kAccountProfileSettingKey = "plan_account_profile_v1";

// Equity 10000, "USD", at most 2 % of it at risk per plan.
kx_rules::PlanAccount default_account_profile();

// The profile as it is stored: the currency trimmed and upper-cased ("USD" when blank), a
// maximum risk outside (0, 100] set to 2, the equity rounded to cents (halves away from zero).
// An equity that is not a positive number, before or after the rounding, is refused with
// "Account equity must be a positive number".
tl::expected<kx_rules::PlanAccount, std::string> normalized_account_profile(kx_rules::PlanAccount profile);

// Registers the journal and account profile commands.
void register_plan_journal_commands(Dispatcher& dispatcher);
void register_plan_account_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
