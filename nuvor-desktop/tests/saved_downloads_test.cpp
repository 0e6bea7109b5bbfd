// Saving exports into the Downloads folder and revealing them, through the dispatcher over a
// platform whose folders are scratch folders: the name rules, the size limit, collision-free and
// exclusive creation, a write cut short, Base64 payloads and the reveal rules.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/base64.hpp"
#include "nuvor_desktop/download_commands.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::downloads {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SavedDownloads : public ::testing::Test {
protected:
    kx_datahub::rt::Runtime runtime{{2, 1}};
    testkit::TempDir dir;
    fs::path downloads = dir.path() / "Downloads";
    std::unique_ptr<test_support::RecordingPlatform> run;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(1767225600123);
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override { restart(); }
    // A new run of the program: its platform with an empty registry, the commands registered afresh.
    void restart() {
        dispatcher.reset();
        run = std::make_unique<test_support::RecordingPlatform>(dir.path() / "data");
        run->folders[UserFolder::Downloads] = downloads;
        run->states().manage(std::make_shared<SavedDownloadsRegistry>());
        run->states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), run.get()));
        dispatcher = std::make_unique<Dispatcher>(run->view(), nullptr, runtime.executor());
        register_download_commands(*dispatcher, clock);
    }
    IpcReply call(const char* command, const json::Value& args) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, args, "main", dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }
    IpcReply save_text(std::string_view name, std::string contents) {
        return call("save_text_download", json::Object{{"filename", json::Value(std::string(name))},
                                                       {"contents", json::Value(std::move(contents))}});
    }
    IpcReply save_base64(std::string_view name, std::string data) {
        return call("save_base64_download", json::Object{{"filename", json::Value(std::string(name))},
                                                         {"base64Data", json::Value(std::move(data))}});
    }
    IpcReply reveal(std::string path) {
        return call("reveal_saved_file", json::Object{{"path", json::Value(std::move(path))}});
    }
    // The saved file's name, or the rejection's text.
    std::string saved_name(const IpcReply& reply) {
        if (!reply.ok)
            return "error: " + json::from_text<std::string>(reply.body).value_or(reply.body);
        return json::from_text<SavedFileInfo>(reply.body).value().filename;
    }
};

TEST_F(SavedDownloads, CleansNamesAndRefusesUnsafeOnes) {
    struct Case {
        std::string_view requested;
        std::string want; // the saved name or "error: " and the text
    };
    const Case cases[] = {
        {" Report.JSON ", "Report.json"},
        {"\u3000report.Png\n", "report.png"},
        {"a b.json", "a_b.json"},
        {"a.b.json", "a.b.json"},
        {"tool.py", "tool.py"},
        {"x-.y_.json", "x-.y.json"},
        {"_.-x-._.json", "-x-.json"},
        {"\u56fe\u8868.png", "nuvor-export.png"},
        {"__.png", "nuvor-export (1).png"},
        {"caf\u00e9 (1)!.json", "caf___1.json"},
        {"../x.json", "error: Invalid download filename"},
        {"dir/x.json", "error: Invalid download filename"},
        {"dir\\x.json", "error: Invalid download filename"},
        {"a..b.json", "error: Invalid download filename"},
        {std::string_view("a\0b.json", 8), "error: Invalid download filename"},
        {" \t ", "error: Invalid download filename"},
        {"", "error: Invalid download filename"},
        {"chart.jpg", "error: Unsupported download file extension"},
        {"notes", "error: Unsupported download file extension"},
        {".json", "error: Unsupported download file extension"},
        {"x.", "error: Unsupported download file extension"},
        {"x.json.exe", "error: Unsupported download file extension"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saved_name(save_text(c.requested, "{}")), c.want) << c.requested;
    EXPECT_EQ(saved_name(save_text("x.json", "")), "error: File content is empty");
    // Nothing but the accepted names was written.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(downloads))
        ++files;
    EXPECT_EQ(files, 10u);
}

TEST_F(SavedDownloads, SavesUpToTheLimitAndReportsThePathWritten) {
    std::string limit(kMaxDownloadBytes, 'x');
    limit.front() = '\xff';
    // The arguments as the shell reads them from the page's request: about 90 MB of JSON text.
    const IpcReply reply =
        call("save_base64_download", *json::parse(R"({"filename":"big.png","base64Data":")" +
                                                  kx_model::base64_encode(limit) + "\"}"));
    ASSERT_TRUE(reply.ok) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.body,
              json::to_text(SavedFileInfo{(downloads / "big.png").string(), "big.png", kMaxDownloadBytes}));
    EXPECT_EQ(fs::file_size(downloads / "big.png"), kMaxDownloadBytes);
    EXPECT_EQ(file_text(downloads / "big.png"), limit);
    limit.push_back('y');
    EXPECT_EQ(saved_name(save_base64("bigger.png", kx_model::base64_encode(limit))),
              "error: File exceeds 64 MB export limit");
    EXPECT_FALSE(fs::exists(downloads / "bigger.png"));

    // Text is written byte for byte: no byte-order mark, line ends kept.
    ASSERT_TRUE(save_text("t.py", "print('\u00e9')\r\n").ok);
    EXPECT_EQ(file_text(downloads / "t.py"), "print('\u00e9')\r\n");
    EXPECT_EQ((fs::status(downloads / "t.py").permissions() & fs::perms::group_write), fs::perms::none);
}

TEST_F(SavedDownloads, NeverReplacesANameThatExists) {
    EXPECT_EQ(saved_name(save_text("x.json", "1")), "x.json");
    EXPECT_EQ(saved_name(save_text("x.json", "2")), "x (1).json");
    EXPECT_EQ(saved_name(save_text("x.json", "3")), "x (2).json");
    EXPECT_EQ(file_text(downloads / "x.json"), "1");
    EXPECT_EQ(file_text(downloads / "x (2).json"), "3");

    // A dangling link is left alone, and so is a folder.
    fs::create_symlink(dir.path() / "elsewhere.json", downloads / "y.json");
    fs::create_directory(downloads / "y (1).json");
    EXPECT_EQ(saved_name(save_text("y.json", "data")), "y (2).json");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.json"));
    EXPECT_TRUE(fs::is_symlink(downloads / "y.json"));

    // With every counted name taken, the time-stamped one; and if that exists too, a refusal.
    for (int n = 3; n <= 999; ++n)
        std::ofstream(downloads / fmt::format("x ({}).json", n)) << "taken";
    EXPECT_EQ(saved_name(save_text("x.json", "late")), "x-1767225600123.json");
    EXPECT_EQ(file_text(downloads / "x-1767225600123.json"), "late");
    const IpcReply again = save_text("x.json", "later");
    EXPECT_EQ(saved_name(again), fmt::format("error: Failed to save {}: File exists",
                                             (downloads / "x-1767225600123.json").string()));
    EXPECT_EQ(file_text(downloads / "x-1767225600123.json"), "late");
}

TEST_F(SavedDownloads, FallsBackThroughTheFoldersAndCreatesTheOneItGets) {
    run->folders.clear();
    run->folders[UserFolder::Desktop] = dir.path() / "Desktop" / "nested";
    EXPECT_EQ(saved_name(save_text("d.json", "1")), "d.json");
    EXPECT_TRUE(fs::exists(dir.path() / "Desktop" / "nested" / "d.json"));
    run->folders[UserFolder::Documents] = dir.path() / "Documents";
    EXPECT_EQ(saved_name(save_text("d.json", "1")), "d.json");
    EXPECT_TRUE(fs::exists(dir.path() / "Documents" / "d.json"));
    run->folders.clear();
    EXPECT_EQ(saved_name(save_text("d.json", "1")), "d.json");
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "d.json"));

    test_support::RecordingPlatform nowhere(tl::unexpected(std::string("no data folder here")));
    SavedDownloadsRegistry reg;
    EXPECT_EQ(write_bytes_to_downloads(nowhere, reg, "d.json", "1", *clock).error(),
              "Could not resolve download folder: no data folder here");
    std::ofstream(dir.path() / "file") << "x";
    run->folders[UserFolder::Downloads] = dir.path() / "file" / "sub";
    const std::string blocked = saved_name(save_text("d.json", "1"));
    EXPECT_EQ(blocked.rfind(fmt::format("error: Could not access download folder {}: ",
                                        (dir.path() / "file" / "sub").string()),
                            0),
              0u)
        << blocked;
}

TEST_F(SavedDownloads, AWriteCutShortLeavesNoFile) {
    // In a child: a file-size limit of 1000 bytes makes the write fail part-way.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        SavedDownloadsRegistry reg;
        const auto r = write_bytes_to_downloads(*run, reg, "cut.json", std::string(5000, 'x'), *clock);
        const bool refused = !r && r.error() == fmt::format("Failed to save {}: File too large",
                                                            (downloads / "cut.json").string());
        ::_exit(refused && !fs::exists(downloads / "cut.json") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(downloads / "cut.json"));
}

TEST_F(SavedDownloads, DataUrlsAndBarePayloadsGiveTheSameBytes) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\xff\x10", 3);
    const std::string bare = kx_model::base64_encode(png);
    ASSERT_TRUE(save_base64("a.png", bare).ok);
    ASSERT_TRUE(
        save_base64("b.png", "  data:image/png;base64," + bare.substr(0, 4) + "\r\n" + bare.substr(4) + "\n")
            .ok);
    std::string url_safe = bare;
    for (char& c : url_safe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    ASSERT_TRUE(save_base64("c.png", "data:x;base64," + url_safe + "==").ok);
    EXPECT_EQ(file_text(downloads / "a.png"), png);
    EXPECT_EQ(file_text(downloads / "b.png"), png);
    EXPECT_EQ(file_text(downloads / "c.png"), png);
    EXPECT_EQ(saved_name(save_base64("d.png", "data:image/png," + bare)),
              "error: Invalid base64 image payload");
    EXPECT_EQ(saved_name(save_base64("d.png", "ab*c")), "error: Invalid base64 image payload");
    EXPECT_EQ(saved_name(save_base64("d.png", "  ")), "error: File content is empty");
    EXPECT_FALSE(fs::exists(downloads / "d.png"));
}

TEST_F(SavedDownloads, RevealsOnlyFilesSavedInThisRunThatStillExist) {
    const IpcReply saved = save_text("r.json", "{}");
    ASSERT_TRUE(saved.ok);
    const std::string path = json::from_text<SavedFileInfo>(saved.body)->path;
    EXPECT_EQ(reveal(" \t" + path + "\n "), IpcReply::json("null"));
    ASSERT_EQ(run->revealed.size(), 1u);
    EXPECT_EQ(run->revealed[0], fs::canonical(path));
    // The same file through a link to its folder is the same file.
    fs::create_directory_symlink(downloads, dir.path() / "link");
    EXPECT_TRUE(reveal((dir.path() / "link" / "r.json").string()).ok);

    run->unrevealable.insert(fs::canonical(path));
    EXPECT_EQ(reveal(path), IpcReply::reject("the file manager refused"));
    run->unrevealable.clear();

    // A file that was not saved by the commands, and the saved one after a restart.
    std::ofstream(downloads / "other.json") << "{}";
    EXPECT_EQ(reveal((downloads / "other.json").string()),
              IpcReply::reject("Only files exported by this session can be revealed"));
    EXPECT_EQ(run->revealed.size(), 3u);
    restart();
    EXPECT_EQ(reveal(path), IpcReply::reject("Only files exported by this session can be revealed"));

    const IpcReply again = save_text("gone.json", "{}");
    const std::string gone = json::from_text<SavedFileInfo>(again.body)->path;
    fs::remove(gone);
    EXPECT_EQ(reveal(gone), IpcReply::reject("Saved file no longer exists on disk"));
    EXPECT_TRUE(run->revealed.empty());
}

TEST(DownloadNames, SplitsTheStemAndTheLowerCasedExtension) {
    EXPECT_EQ(sanitize_download_filename("My Chart.PNG"), (DownloadName{"My_Chart", "png"}));
    EXPECT_EQ(sanitize_download_filename("a.b.json"), (DownloadName{"a.b", "json"}));
    EXPECT_EQ(sanitize_download_filename("..json").error(), "Invalid download filename");
}

} // namespace
} // namespace nuvor_desktop::downloads
