// How the app scheme maps a request to an embedded file and its content type.
#include <gtest/gtest.h>

#include <fstream>

#include "context/asset_table.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz::shell::gtk {
namespace {

// Table-driven checks of what a request path turns into: an ordered list of lookup keys, a content
// type chosen by extension, and a page with its boot data inserted as a script block. The fallback
// test tries the key list against the real embedded table, so it depends on the built front end.
// The render-node test stands apart and scans throwaway folders.
TEST(AssetServing, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/A.JS", "text/javascript; charset=utf-8"},
      {"/assets/bootstrap.css", "text/css; charset=utf-8"},
      {"/vite.svg", "image/svg+xml"},
      {"/assets/logo.png", "image/png"},
      {"/assets/Rubik-Bold.ttf", "font/ttf"},
      {"/assets/noto.woff2", "font/woff2"},
      {"/assets/success.mp3", "audio/mpeg"},
      {"/assets/finished-Bx3k.WAV", "audio/wav"},
      {"/assets.d/noextension", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
  };
  // The dot in "/assets.d/noextension" belongs to the folder, so it must not count as an
  // extension; ".JS" and ".WAV" show that case is ignored.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(AssetServing, UnknownPathsFallBackToTheEntryPage) {
  using V = std::vector<std::string>;
  EXPECT_EQ(asset_candidates("/assets/x.js"),
            (V{"/assets/x.js", "/assets/x.js.html", "/assets/x.js/index.html", "/index.html"}));
  // The closing slash is cut before the suffixes go on. For "/" that leaves nothing, hence the
  // bare ".html", and "/index.html" appears twice: as the folder's page and as the last resort.
  EXPECT_EQ(asset_candidates("/"), (V{"/", ".html", "/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates("settings/"), (V{"/settings/", "/settings.html", "/settings/index.html", "/index.html"}));
  // Every request path ends at a served file: the entry page exists in the embedded table.
  const auto& assets = context::EmbeddedAssets::embedded();
  for (const char* p : {"/", "/no/such/page", "/index.html", "settings"}) {
    bool served = false;
    for (const auto& key : asset_candidates(p)) served = served || assets.get_asset(key).has_value();
    EXPECT_TRUE(served) << p;
  }
}

// The views composite only where a GPU render node exists; a card node alone is a display, not a
// render device.
TEST(AssetServing, CompositingFollowsARenderNode) {
  struct Case {
    std::vector<std::string> entries;
    bool render_node;
  } cases[] = {
      {{}, false},
      {{"card0"}, false},
      {{"card0", "renderD128"}, true},
      {{"by-path", "renderD129"}, true},
      {{"xrenderD128"}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Plain one-byte files stand in for device nodes, so the answer here rests on the name alone,
    // which has to start with "renderD".
    for (const auto& e : c.entries) std::ofstream(dir.path / e).put('x');
    std::string names;
    for (const auto& e : c.entries) names += e + " ";
    EXPECT_EQ(has_render_node(dir.path), c.render_node) << names;
  }
  EXPECT_FALSE(has_render_node("/nonexistent/dri"));
}

// The block goes before "</head>", or before "<body" when there is no head, or at the very start
// when there is neither, so the boot data is placed in every case.
TEST(AssetServing, TheBootBlockGoesBeforeTheHeadEnds) {
  const std::string block = R"(<script type="application/json" id="dz-boot">{"settings":{}}</script>)";
  struct Case {
    const char* html;
    std::string served;
  } cases[] = {
      {"<html><head><title>x</title></head><body></body></html>",
       "<html><head><title>x</title>" + block + "</head><body></body></html>"},
      {"<html><body><div id=root></div></body></html>", "<html>" + block + "<body><div id=root></div></body></html>"},
      {"plain", block + "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_boot_block(c.html, R"({"settings":{}})"), c.served) << c.html;
}

}  // namespace
}  // namespace dz::shell::gtk
