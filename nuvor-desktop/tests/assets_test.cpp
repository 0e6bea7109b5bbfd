// The embedded asset table: lookup and serving rules, the content security policy sent with
// pages, and the generated table of the real interface.

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nuvor_desktop/assets.hpp"
#include "nuvor_desktop/context.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;

std::string compress(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small table: a start page, a script, a folder page and one corrupt entry.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = {
            {"/index.html", compress("<!doctype html>start")},
            {"/assets/app-AAAA.js", compress("console.log(1)")},
            {"/docs/index.html", compress("docs page")},
            {"/notes.html", compress("notes page")},
            {"/wide file é.css", compress("body{}")},
            {"/broken.js", std::string("\x1b\x00\x00garbage", 10)},
        };
        std::string truncated = compress(std::string(5000, 'x') + "tail");
        truncated.resize(truncated.size() / 2);
        store_.emplace_back("/truncated.js", truncated);
        store_.emplace_back("/trailing.js", compress("abc") + "extra");
        EmbeddedAssets::Table table;
        for (const auto& [k, v] : store_)
            table.emplace(k, v);
        assets_ = EmbeddedAssets(std::move(table), {"'sha256-one'", "'sha256-two'"},
                                 {{"/index.html", {}}, {"/notes.html", {"'sha256-page'"}}});
    }

    std::vector<std::pair<std::string, std::string>> store_;
    EmbeddedAssets assets_;
    const std::optional<std::string> csp_ =
        std::string("default-src 'self'; script-src 'self'; object-src 'none'");
};

TEST_F(ServeTest, PathResolution) {
    struct Case {
        const char* request;
        const char* served;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html?windowId=kx-win-3", "/index.html"},
        {"/index.html?windowId=kx-win-3&x=%2F", "/index.html"},
        {"/assets/app-AAAA.js", "/assets/app-AAAA.js"},
        {"/assets/app-AAAA.js?v=1", "/assets/app-AAAA.js"},
        {"/assets/app%2DAAAA.js", "/assets/app-AAAA.js"},
        {"/%61ssets/app-AAAA.js", "/assets/app-AAAA.js"},
        {"/wide%20file%20%C3%A9.css", "/wide file é.css"},
        {"/notes", "/notes.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/", "/index.html"},
        {"/missing.js", "/index.html"},
        {"/broken.js", "/index.html"},
        {"/truncated.js", "/index.html"},
        {"/trailing.js", "/index.html"},
        {"/%FF%FE.js", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(assets_, c.request, csp_);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->path, c.served) << c.request;
    }
    EXPECT_EQ(serve_asset(assets_, "/docs", csp_)->bytes, "docs page");
    EXPECT_EQ(serve_asset(assets_, "/", csp_)->bytes, "<!doctype html>start");
}

TEST_F(ServeTest, ContentTypesAndPolicyOnlyOnPages) {
    auto page = serve_asset(assets_, "/", csp_);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_EQ(page->csp,
              "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; object-src 'none'");
    auto notes = serve_asset(assets_, "/notes", csp_);
    EXPECT_EQ(
        notes->csp,
        "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two' 'sha256-page'; object-src 'none'");
    auto script = serve_asset(assets_, "/assets/app-AAAA.js", csp_);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(script->csp);
    EXPECT_EQ(serve_asset(assets_, "/wide file é.css", csp_)->content_type, "text/css");
    EXPECT_FALSE(serve_asset(assets_, "/", std::nullopt)->csp);
}

TEST_F(ServeTest, WithoutAStartPageNothingIsFound) {
    EmbeddedAssets::Table table;
    table.emplace("/index.html", std::string_view("\x1b\x00\x00garbage", 10));
    table.emplace("/a.js", store_[1].second);
    EmbeddedAssets broken(std::move(table), {}, {});
    EXPECT_TRUE(serve_asset(broken, "/a.js", csp_));
    EXPECT_EQ(serve_asset(broken, "/assets/x%20y/", csp_).error(), "asset not found: assets/x y");
    EXPECT_EQ(serve_asset(broken, "/", csp_).error(), "asset not found: index.html");
    EXPECT_EQ(serve_asset(EmbeddedAssets(), "/b", csp_).error(), "asset not found: b");
}

TEST(PercentDecode, InvalidUtf8IsReplaced) {
    EXPECT_EQ(percent_decode_lossy("a%20b%zz%4"), "a b%zz%4");
    EXPECT_EQ(percent_decode_lossy("%C3%A9"), "é");
    EXPECT_EQ(percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
    EXPECT_EQ(percent_decode_lossy("%C3"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

TEST(Csp, HashesJoinScriptSrc) {
    EXPECT_EQ(csp_with_script_hashes("default-src  'self' ;script-src 'self'", {"'h'"}),
              "default-src 'self'; script-src 'self' 'h'");
    EXPECT_EQ(csp_with_script_hashes("default-src 'self'", {"'h'"}), "default-src 'self'; script-src 'h'");
    EXPECT_EQ(csp_with_script_hashes("default-src 'self'", {}), "default-src 'self'");
}

TEST(ContextPolicy, ByteExactWithTheInterfaceHashes) {
    const GeneratedContext ctx = generate_context(embedded_ui_assets());
    EXPECT_EQ(
        ctx.config.csp,
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
        "blob:; "
        "font-src 'self' data:; connect-src 'self' ipc: http://localhost https://localhost data: blob:; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'");
    auto page = serve_asset(*ctx.assets, "/", ctx.config.csp);
    ASSERT_TRUE(page);
    const auto hashes = ctx.assets->script_hashes("/index.html");
    std::string joined;
    for (const auto& h : hashes) {
        EXPECT_EQ(h.size(), 53u) << h;
        joined += " " + h;
    }
    std::string expected = ctx.config.csp;
    expected.insert(expected.find("; style-src"), joined);
    EXPECT_EQ(page->csp, expected);
}

// The generated table holds exactly the built files, each decompressing to its bytes, with one
// SHA-256 source per script.
TEST(GeneratedTable, MatchesTheBuiltInterface) {
    const fs::path dist = fs::path(NUVOR_UI_DIR) / "dist";
    const EmbeddedAssets assets = embedded_ui_assets();
    std::vector<std::string> scripts; // their SHA-256 sources, in table order
    std::size_t files = 0;
    for (const auto& [path, packed] : assets.entries()) {
        ++files;
        const auto plain = assets.get(path);
        ASSERT_TRUE(plain) << path;
        EXPECT_LT(packed.size(), plain->size() + 16) << path;
        if (path.ends_with(".js")) {
            unsigned char digest[32];
            unsigned len = 0;
            EVP_Digest(plain->data(), plain->size(), digest, &len, EVP_sha256(), nullptr);
            unsigned char b64[64] = {};
            EVP_EncodeBlock(b64, digest, static_cast<int>(len));
            scripts.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
        }
    }
    EXPECT_EQ(assets.get("/index.html"), read_file(dist / "index.html"));
    EXPECT_TRUE(assets.get("/nuvor-icon.png"));
    EXPECT_EQ(assets.script_hashes("/index.html"), scripts);
    EXPECT_EQ(assets.script_hashes("/nuvor-icon.png").size(), scripts.size());
    EXPECT_GE(files, 6u);
}

// The shipped program's interface is built without the end-to-end test's page hook and
// without the chart engine's test handle.
TEST(GeneratedTable, ShippedInterfaceHasNoTestHook) {
    const EmbeddedAssets assets = embedded_ui_assets();
    for (const auto& [path, packed] : assets.entries()) {
        const auto plain = assets.get(path);
        ASSERT_TRUE(plain) << path;
        EXPECT_EQ(plain->find("__NUVOR_TEST__"), std::string::npos) << path;
        EXPECT_EQ(plain->find("installPageHook"), std::string::npos) << path;
        EXPECT_EQ(path.find("pageHook"), std::string::npos) << path;
        EXPECT_EQ(plain->find("__kxEngine"), std::string::npos) << path;
    }
}

TEST(GeneratedTable, GeneratorIsDeterministic) {
    const fs::path dir = fs::path(NUVOR_TEST_SCRATCH_DIR) / "embed";
    fs::create_directories(dir / "in" / "assets");
    std::ofstream(dir / "in" / "index.html")
        << "<!doctype html><script type=module src=/assets/a.js></script>";
    std::ofstream(dir / "in" / "assets" / "a.js") << "export const a = 1;\n";
    std::ofstream(dir / "in" / "assets" / "b.css") << "body{color:red}";
    fs::remove(dir / "one.cpp");
    fs::remove(dir / "two.cpp");
    for (const char* out : {"one.cpp", "two.cpp"}) {
        const std::string cmd =
            std::string(NUVOR_EMBED_UI) + " " + (dir / "in").string() + " " + (dir / out).string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::string one = read_file(dir / "one.cpp");
    EXPECT_EQ(one, read_file(dir / "two.cpp"));
    // "'sha256-" + base64(SHA-256("export const a = 1;\n")) + "'"
    unsigned char digest[32];
    unsigned len = 0;
    const std::string js = "export const a = 1;\n";
    EVP_Digest(js.data(), js.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    EXPECT_NE(one.find("\"/assets/a.js\""), std::string::npos);
    EXPECT_NE(one.find("\"/assets/b.css\""), std::string::npos);
    EXPECT_NE(one.find("\"'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'\""), std::string::npos);
    EXPECT_EQ(one.find("'sha256-", one.find("'sha256-") + 1), std::string::npos); // one script, one hash
    // A missing start page stops the generator with a message.
    fs::remove(dir / "in" / "index.html");
    const std::string cmd = std::string(NUVOR_EMBED_UI) + " " + (dir / "in").string() + " " +
                            (dir / "three.cpp").string() + " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

} // namespace
} // namespace nuvor_desktop
