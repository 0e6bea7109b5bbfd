#pragma once
// The product walk's backup step: the workspace of a running program exported through its
// backup dialog into its Downloads folder; the Eastmoney service then announces a dividend of
// 600519, so that the forward-adjusted rows and the forward basis move; a second program on a
// fresh folder, in the same world, imports the file through its own backup dialog. Watchlists,
// layouts, plans and journal come over, the drawings of 600519 sit on the same candles in QFQ
// although those candles' forward-adjusted prices have moved, and the push channels and market
// keys stay behind: in the file, in the second program and in its standard error.

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "e2e_world.hpp"

namespace nuvor_desktop::e2e {

struct BackupStep {
    // The running program whose workspace is carried, on `first_home` (its Downloads folder is
    // first_home/Downloads, as the end-to-end program is started). It holds drawings on
    // CN:SSE:600519 (1d, shown in QFQ); its push channels and market API keys are what the step
    // checks stay behind.
    Program& first;
    std::filesystem::path first_home;
    World& world;
    // An empty folder for the second program, and where the screenshots go.
    std::filesystem::path fresh_home;
    std::filesystem::path shots;
    // Texts that must stay behind: channel secrets, API keys.
    std::vector<std::string> secrets;
    // The first program's standard error, when it was kept: no secret may appear there either.
    std::filesystem::path first_stderr;
    // The dividend the service announces between the export and the import: it goes ex after
    // the drawings' candles, so that their forward-adjusted prices drop by it.
    Dividend dividend;
};

// The number the step's screenshots begin at: 12-backup-exported.png, 13-fresh-folder-
// imported.png, 14-fresh-folder-drawings-qfq.png. The second program has quit at the end.
void backup_to_a_fresh_folder(const BackupStep& step);

// Fails when one of `secrets` appears in the text of `file` (a program's standard error); the
// text is echoed to this process's standard error, so that nothing the program said is lost.
void expect_no_secret_in(const std::filesystem::path& file, const std::vector<std::string>& secrets);

} // namespace nuvor_desktop::e2e
