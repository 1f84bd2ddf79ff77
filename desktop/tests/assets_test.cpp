// The embedded page and its serving: the lookup order, the 500 case, MIME
// types and the content policy on HTML, bodies byte for byte, the table the
// build embeds, the application context, the paths of dropped files, and
// the folder a path typed into the folder picker names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app_context.h"
#include "assets.h"
#include "drop_paths.h"
#include "folder_picker.h"
#include "offload_fixtures.h"
#include "testkit.h"
#include "version.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::Freeze;
using test::Mount;
using test::TempDir;
using test::fuse_daemon;

// An asset table made the way the build makes it, from files in a folder.
AssetTable table_from_folder(const std::string& root) {
    // Each key is the file's path relative to the folder, with a leading '/' as `make_asset_table`
    // requires; directories are skipped.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files.emplace_back("/" + fs::relative(e.path(), root).string(),
                               test::read_file(e.path().string()));
    return make_asset_table(std::move(files));
}

// Each test gets a fresh temporary folder with seven files; `files` keeps their bytes by relative
// path so bodies can be compared.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        font = test::random_bytes(30000, 7);  // does not compress
        files = {{"index.html", "<!doctype html><p>home</p>"},
                 {"app.js", "console.log('app');"},
                 {"app.css", "body{}"},
                 {"guide.html", "<p>guide</p>"},
                 {"docs/index.html", "<p>docs</p>"},
                 {"fonts/Face-Regular.woff2", font},
                 {"icons.js", "window.ICONS={};"}};
        for (const auto& [rel, bytes] : files) {
            // Makes the "docs" and "fonts" folders before their files are written.
            fs::create_directories(fs::path(dir / rel).parent_path());
            test::write_file(dir / rel, bytes);
        }
    }
    TempDir dir;
    std::string font;
    std::map<std::string, std::string> files;
};

TEST_F(ServeTest, RequestsFollowTheLookupOrder) {
    AssetTable table = table_from_folder(dir.path());
    struct Case {
        const char* request;
        const char* file;  // served file
        const char* type;
    };
    // Each case gives the request, the file whose bytes must come back, and the type. Together the
    // cases cover all four candidates of `serve_asset`, its single-slash trimming and its
    // percent-decoding.
    const Case cases[] = {
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/app.js", "app.js", "text/javascript"},
        {"/app.js/", "app.js", "text/javascript"},      // one trailing slash dropped
        {"/app%2Ejs", "app.js", "text/javascript"},     // percent-decoded
        {"/app%2ejs/", "app.js", "text/javascript"},
        {"/app.css", "app.css", "text/css"},
        {"/icons.js", "icons.js", "text/javascript"},
        {"/guide", "guide.html", "text/html"},          // path + ".html"
        {"/docs", "docs/index.html", "text/html"},      // path + "/index.html"
        {"/docs/", "docs/index.html", "text/html"},
        {"/history", "index.html", "text/html"},        // then the page itself
        {"/app.js//", "index.html", "text/html"},       // only one slash is dropped
        {"/nope%zz", "index.html", "text/html"},        // a bad escape stays as it is
        {"/fonts/Face-Regular.woff2", "fonts/Face-Regular.woff2", "font/woff2"},
        {"/fonts/Face-Regular%2Ewoff2", "fonts/Face-Regular.woff2", "font/woff2"},
    };
    // Every case must answer 200, whichever candidate matched, and `is_html` must follow the type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        AssetResponse r = serve_asset(table, c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.is_html, std::string(c.type) == "text/html");
        EXPECT_EQ(r.body, files.at(c.file));
    }
}

TEST_F(ServeTest, BodiesAreTheFilesWhateverTheirStoredSize) {
    AssetTable table = table_from_folder(dir.path());
    // Serving each entry's own path must give back the original file; the map key is the path
    // without its leading '/'.
    for (const auto& entry : table.entries()) {
        SCOPED_TRACE(std::string(entry.path));
        EXPECT_EQ(serve_asset(table, entry.path).body, files.at(std::string(entry.path.substr(1))));
    }
    // The random font grows a little in its Brotli stream and is served at its own size.
    auto font_entry = std::find_if(table.entries().begin(), table.entries().end(),
                                   [](const AssetEntry& e) { return e.path.ends_with(".woff2"); });
    ASSERT_NE(font_entry, table.entries().end());
    // The incompressible font's stored stream is at least as large as the font, yet `lookup`
    // returns exactly the font's size.
    EXPECT_GE(font_entry->stored.size(), font.size());
    EXPECT_EQ(table.lookup("/fonts/Face-Regular.woff2")->size(), font.size());
}

TEST_F(ServeTest, WithoutTheIndexAMissingPathIsA500) {
    // With the index gone there is no fallback, so a path that matches no file gets the 500.
    fs::remove(dir / "index.html");
    AssetTable table = table_from_folder(dir.path());
    for (const char* request : {"/", "/history", "/app.js//"}) {
        SCOPED_TRACE(request);
        AssetResponse r = serve_asset(table, request);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_FALSE(r.is_html);
        EXPECT_FALSE(r.body.empty());
    }
    // A path that exists is still served without the index.
    EXPECT_EQ(serve_asset(table, "/app.js").status, 200);
}

TEST(AssetTableTest, AStreamThatDoesNotDecodeCountsAsNotFound) {
    // Three streams that cannot be served: one cut in half, one followed by extra bytes, and one
    // that is not Brotli at all.
    const std::string good_page = brotli_compress("<p>home</p>");
    std::string truncated = brotli_compress(test::random_bytes(5000, 3));
    truncated.resize(truncated.size() / 2);
    const std::string trailing = brotli_compress("x") + "junk";
    std::vector<std::string> paths = {"/index.html", "/broken.js", "/trailing.js", "/garbage.js"};
    // The table is assembled by hand from `perfect_slots` so the bad streams go in unchanged; the
    // order of `paths` matches the order of the entries.
    auto [seed, slots] = perfect_slots(paths);
    AssetTable table({{"/index.html", good_page},
                      {"/broken.js", truncated},
                      {"/trailing.js", trailing},
                      {"/garbage.js", "not brotli at all"}},
                     slots, seed);
    for (const char* path : {"/broken.js", "/trailing.js", "/garbage.js"}) {
        SCOPED_TRACE(path);
        // `lookup` finds nothing for each, so `serve_asset` falls through to the index page with a
        // 200.
        EXPECT_FALSE(table.lookup(path));
        AssetResponse r = serve_asset(table, path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<p>home</p>");
    }
}

TEST(AssetTableTest, EveryPathHasItsOwnSlot) {
    std::vector<std::pair<std::string, std::string>> files;
    // Two hundred paths need at least 512 slots. Each path must find its own bytes, while a path
    // not in the table and the empty path find nothing.
    for (int i = 0; i < 200; ++i) files.emplace_back("/f" + std::to_string(i) + ".js", std::to_string(i));
    AssetTable table = make_asset_table(files);
    for (const auto& [path, bytes] : files) EXPECT_EQ(table.lookup(path), bytes) << path;
    EXPECT_FALSE(table.lookup("/f200.js"));
    EXPECT_FALSE(table.lookup(""));
}

TEST(MimeTypeTest, FromTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},   {"/a/B.HTML", "text/html"},  {"/app.js", "text/javascript"},
        {"/app.css", "text/css"},       {"/f.woff2", "font/woff2"},  {"/i.png", "image/png"},
        {"/i.svg", "image/svg+xml"},    {"/v.json", "application/json"},
        {"/README", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    // Covers case folding, and a dot in a folder name instead of in the file name.
    for (auto [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// --- what the build embeds ---------------------------------------------------

std::string desktop_file(const std::string& rel) {
    return test::read_file(std::string(VQ_DESKTOP_DIR) + "/" + rel);
}

std::string with_site(std::string text) {
    // Replaces each nine-character "@VQ_SITE@" with VQ_SITE.
    for (auto at = text.find("@VQ_SITE@"); at != std::string::npos; at = text.find("@VQ_SITE@"))
        text.replace(at, 9, VQ_SITE);
    return text;
}

TEST(EmbeddedPageTest, HoldsExactlyThePageFilesByteForByte) {
    const std::string ui = std::string(VQ_DESKTOP_DIR) + "/ui";
    std::map<std::string, std::string> expected;
    // Rebuilds the expected set from the ui folder: top-level .html, .js and .css files, and
    // .woff2 files directly under fonts/. Text files get the site put in; fonts stay as they are.
    for (const auto& e : fs::recursive_directory_iterator(ui)) {
        std::string rel = fs::relative(e.path(), ui).string();
        std::string ext = e.path().extension().string();
        bool top = rel.find('/') == std::string::npos;
        bool page_file = (top && (ext == ".html" || ext == ".js" || ext == ".css")) ||
                         (rel.starts_with("fonts/") && ext == ".woff2" &&
                          rel.find('/', 6) == std::string::npos);
        if (e.is_regular_file() && page_file) {
            std::string bytes = test::read_file(e.path().string());
            expected["/" + rel] = ext == ".woff2" ? bytes : with_site(bytes);
        }
    }
    // The index must be among them, since every unknown path falls back to it.
    ASSERT_TRUE(expected.contains("/index.html"));
    AssetTable table = embedded_assets();
    std::map<std::string, std::string> served;
    for (const auto& entry : table.entries()) {
        auto body = table.lookup(entry.path);
        ASSERT_TRUE(body) << entry.path;
        // No marker may remain in any served file.
        EXPECT_EQ(body->find("@VQ_SITE@"), std::string::npos) << entry.path;
        served[std::string(entry.path)] = *body;
    }
    // Equal maps mean no page file is missing and nothing extra is embedded.
    EXPECT_EQ(served, expected);
    EXPECT_EQ(serve_asset(table, "/").body, expected.at("/index.html"));
}

TEST(EmbeddedPageTest, ThePolicyIsTheTemplateWithTheSiteInItsDirectiveOrder) {
    std::string policy(embedded_content_policy());
    std::string template_text = desktop_file("csp.txt");
    while (template_text.ends_with('\n')) template_text.pop_back();
    EXPECT_EQ(policy, with_site(template_text));
    const char* order[] = {"default-src 'self'", "img-src 'self' data:",
                           "style-src 'self' 'unsafe-inline'", "font-src 'self'", "connect-src "};
    // Each directive must be found after the one before it and must start either the policy or a
    // "; "-separated entry.
    std::size_t at = 0;
    for (const char* directive : order) {
        auto found = policy.find(directive, at);
        ASSERT_NE(found, std::string::npos) << directive;
        EXPECT_TRUE(found == 0 || policy.compare(found - 2, 2, "; ") == 0) << directive;
        at = found;
    }
    // The update check's requests go to the site; nothing else is allowed out.
    EXPECT_TRUE(policy.ends_with(std::string(" ") + VQ_SITE)) << policy;
    // With no script-src, scripts fall under default-src 'self'.
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
}

TEST(EmbeddedPageTest, TheBridgeIsTheScriptFile) {
    EXPECT_EQ(embedded_bridge_script(), desktop_file("bridge.js"));
}

TEST(EmbeddedPageTest, TheGeneratorPutsTheSiteIntoTextFilesOnly) {
    TempDir dir;
    test::write_file(dir / "index.html", "<a href=\"@VQ_SITE@/tools/qor\">");
    test::write_file(dir / "app.js", "fetch('@VQ_SITE@/qor/version.txt')");
    test::write_file(dir / "font.woff2", "@VQ_SITE@");
    test::write_file(dir / "csp.txt", "connect-src 'self' @VQ_SITE@\n");
    test::write_file(dir / "bridge.js", "//bridge");
    // Runs the generator on a scratch folder with an output source, a site address, the policy and
    // bridge files, the folder and the files to embed; it must exit with 0.
    auto run = test::run_command({ASSET_GEN, dir / "out.cpp", "https://site.test", dir / "csp.txt",
                                  dir / "bridge.js", dir.path(), "index.html", "app.js", "font.woff2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string source = test::read_file(dir / "out.cpp");
    // Paths appear in the generated source as quoted string literals.
    EXPECT_NE(source.find("\"/index.html\""), std::string::npos);
    EXPECT_NE(source.find("\"/font.woff2\""), std::string::npos);
    // The policy is stored as bytes: find "connect-src 'self' https://site.test".
    std::string expect_bytes;
    // The expected text is each character's decimal value followed by a comma ("c" gives "99,").
    // Newlines are removed from the source so a list broken over lines still matches, and the
    // trailing "0}" shows the policy ends there.
    for (unsigned char c : std::string("connect-src 'self' https://site.test"))
        expect_bytes += std::to_string(c) + ",";
    std::string flat;
    for (char c : source)
        if (c != '\n') flat += c;
    EXPECT_NE(flat.find(expect_bytes + "0}"), std::string::npos);
}

// --- the application context -------------------------------------------------

TEST(AppContextTest, IdentityAndWindow) {
    // An empty asset table is enough, since the context only stores it.
    auto ctx = build_app_context(AssetTable());
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Vexa Qor");
    EXPECT_EQ(ctx->window.title, "Vexa Qor");
    EXPECT_EQ(ctx->version_text, VQ_VERSION);
    // Packs the version into one number, so 2.1.1 gives 2*10000 + 1*100 + 1 = 20101.
    EXPECT_EQ(ctx->version.major * 10000 + ctx->version.minor * 100 + ctx->version.patch, 20101);
    EXPECT_EQ(ctx->identifier, "invalid.vexa.Qor");
    EXPECT_EQ(ctx->window.width, 1180);
    EXPECT_EQ(ctx->window.height, 780);
    EXPECT_EQ(ctx->window.min_width, 900);
    EXPECT_EQ(ctx->window.min_height, 600);
    EXPECT_EQ(ctx->window.background, 0x141414u);
    EXPECT_EQ(ctx->window.content, "index.html");
    EXPECT_EQ(ctx->content_policy, embedded_content_policy());
}

TEST(AppContextTest, VersionTexts) {
    const std::pair<const char*, bool> cases[] = {
        {"2.1.1", true}, {"0.0.0", true}, {"10.20.30", true}, {"2.1", false}, {"2.1.1.0", false},
        {"v2.1.1", false}, {"2.1.x", false}, {"", false}, {"2..1", false}, {"2.1.1 ", false},
    };
    // Only three dot-separated decimal numbers with nothing around them parse; a prefix, a fourth
    // part, a missing or empty part, or a trailing space each fail.
    for (auto [text, ok] : cases) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
    auto v = parse_semver("10.20.30");
    EXPECT_EQ(v->major, 10);
    EXPECT_EQ(v->minor, 20);
    EXPECT_EQ(v->patch, 30);
}

// --- files dropped on the window ---------------------------------------------

TEST(DropPathsTest, LocalFileUrisBecomePaths) {
    // One URI of each kind: plain and percent-escaped local files, a web link, a remote host,
    // localhost, a bad escape and escaped UTF-8. Only four of them become paths.
    const char* uris[] = {"file:///media/card/DCIM",
                          "file:///tmp/roll%20A001",
                          "https://example.invalid/clip.mov",
                          "file://otherhost/share/x",
                          "file://localhost/srv/drive",
                          "file:///bad%zzescape",
                          "file:///tmp/%C3%A9t%C3%A9",
                          nullptr};
    // Paths come in the list's order with the rejected URIs left out; the last one keeps its UTF-8
    // bytes.
    EXPECT_EQ(paths_from_uris(uris),
              (std::vector<std::string>{"/media/card/DCIM", "/tmp/roll A001", "/srv/drive",
                                        "/tmp/\xC3\xA9t\xC3\xA9"}));
    const char* none[] = {nullptr};
    EXPECT_TRUE(paths_from_uris(none).empty());
    // A null list and an empty list both give no paths.
    EXPECT_TRUE(paths_from_uris(nullptr).empty());
}

TEST(DropPathsTest, PayloadsCarryPathsOnlyOnDrop) {
    EXPECT_EQ(drag_drop_payload("enter", nullptr), R"({"type":"enter"})");
    EXPECT_EQ(drag_drop_payload("leave", nullptr), R"({"type":"leave"})");
    std::vector<std::string> paths = {"/a \"b\"", "/c"};
    // Keys come out sorted, so "paths" comes before "type"; quotes inside a path are escaped.
    EXPECT_EQ(drag_drop_payload("drop", &paths), R"({"paths":["/a \"b\"","/c"],"type":"drop"})");
    std::vector<std::string> none;
    // An empty drop still carries an empty "paths" array, because a non-null pointer adds the key.
    EXPECT_EQ(drag_drop_payload("drop", &none), R"({"paths":[],"type":"drop"})");
}

// --- a path typed into the folder picker --------------------------------------

TEST(TypedFolderTest, OnlyAnExistingFolderIsTaken) {
    TempDir dir;
    fs::create_directories(dir / "home/cards");
    fs::create_directories(dir / "shown/A001/CLIP");
    test::write_file(dir / "shown/notes.txt", "x");
    // The tree holds a home folder, a shown folder with nested subfolders, a plain file and a link
    // to a subfolder; HOME points at the test's home so "~" resolves there.
    fs::create_directory_symlink(dir / "shown/A001", dir / "shown/link");
    test::ScopedEnv home("HOME", dir / "home");
    const std::string shown = dir / "shown";

    struct Case {
        std::string text;
        std::string base;
        std::string folder;  // empty: refused
    };
    // An empty expected folder means the text must be refused.
    for (const auto& c : std::vector<Case>{
             {shown + "/A001", shown, shown + "/A001"},
             {shown + "/A001/", "", shown + "/A001"},
             {shown + "//A001/./CLIP/..", "", shown + "/A001"},
             {"A001/CLIP", shown, shown + "/A001/CLIP"},
             {"../shown", shown, shown},
             {"~", shown, dir / "home"},
             {"~/cards/", shown, dir / "home/cards"},
             // A link to a folder is that folder, named as it was typed.
             {"link", shown, shown + "/link"},
             {"B002", shown, ""},
             {shown + "/B002", shown, ""},
             {"notes.txt", shown, ""},
             {shown + "/notes.txt/", shown, ""},
             // No folder shown (the dialog's "Recent"): nothing to resolve a relative text against.
             {"A001", "", ""},
             {"", shown, ""},
         }) {
        auto folder = typed_folder(c.text, c.base);
        if (c.folder.empty()) {
            EXPECT_FALSE(folder) << c.text << " gave " << folder.value_or("");
        } else {
            // On a refusal the message is what gets compared, so a failing case shows why it was
            // refused.
            EXPECT_EQ(folder.value_or("refused: " + folder.error()), c.folder) << c.text;
        }
    }
    // The message names the resolved path when there is one, and the text as typed when there is
    // none.
    EXPECT_EQ(typed_folder("B002", shown).error(), "There is no folder at " + shown + "/B002.");
    EXPECT_EQ(typed_folder("A001", "").error(), "There is no folder at A001.");
}

// A path typed onto a drive that stopped answering is refused within a
// moment: the window that asks never waits on the drive.
TEST(TypedFolderTest, ADriveThatStoppedAnsweringIsRefusedNotWaitedFor) {
    VQ_REQUIRE_MOUNTS();
    TempDir dir;
    Mount card = Mount::exfat(dir / "CARD", "CARD");
    fs::create_directories(card.dir() + "/A001");
    // With the card's daemon frozen, the folder gets no answer, and `typed_folder` must return
    // after its own 2-second limit with the "does not answer" sentence.
    Freeze frozen(fuse_daemon(card.dir()));
    auto folder = typed_folder(card.dir() + "/A001", "");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), card.dir() + "/A001 does not answer. Check the drive and its cable.");
    // Once thawed, the same text resolves, so the refusal came from the frozen drive and not from
    // the path.
    frozen.thaw();
    EXPECT_EQ(typed_folder(card.dir() + "/A001", "").value_or("refused"), card.dir() + "/A001");
}

}  // namespace
}  // namespace vq
