// The folder watcher on real files: what it reports, what it must not, and its stop.
#include "platform/folder_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace dz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs FolderWatcher on real temporary folders. Each test starts a watch, changes something on
// disk and then asks next() what was seen; the change is over before the first next() call, so the
// watcher has to hold events until they are asked for. The tables compare names rather than kinds
// of event, since a FolderEvent is checked only for its name and its error. The last test covers
// the other two results of next(), the timeout and the stop, with a second thread waiting.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = "/tmp/dz-watch-XXXXXX";
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every name reported until the folder has been quiet for a moment.
std::set<std::string> names_until_quiet(FolderWatcher& w) {
  // A set, because one change may be reported several times and in an order the tests do not fix.
  // The 150 ms start anew with each event, and an error goes in with a prefix so that it breaks
  // the comparison instead of vanishing.
  std::set<std::string> out;
  FolderEvent ev;
  while (w.next(ev, 150ms) == FolderWatcher::Status::Event) out.insert(ev.error ? "error: " + *ev.error : ev.name);
  return out;
}

TEST(FolderWatcher, ReportsTable) {
  struct Case {
    const char* why;
    // before runs ahead of the watch, so what it does must not be reported; act runs under the
    // watch. Where before is null there is nothing to prepare.
    std::function<void(const fs::path&folder, const fs::path&outside)> before, act;
    std::set<std::string> names;
  } cases[] = {
      {"a file written", nullptr, [](auto& d, auto&) { write(d / "a.json", "{}"); }, {"a.json"}},
      {"a file deleted",
       [](auto& d, auto&) { write(d / "a.json", "{}"); },
       [](auto& d, auto&) { fs::remove(d / "a.json"); },
       {"a.json"}},
      {"renamed inside",
       [](auto& d, auto&) { write(d / "a.tmp", "{}"); },
       [](auto& d, auto&) { fs::rename(d / "a.tmp", d / "a.json"); },
       {"a.tmp", "a.json"}},
      {"moved in",
       [](auto&, auto& o) { write(o / "x", "{}"); },
       [](auto& d, auto& o) { fs::rename(o / "x", d / "a.json"); },
       {"a.json"}},
      {"moved out",
       [](auto& d, auto&) { write(d / "a.json", "{}"); },
       [](auto& d, auto& o) { fs::rename(d / "a.json", o / "x"); },
       {"a.json"}},
      {"mode changed",
       [](auto& d, auto&) { write(d / "a.json", "{}"); },
       [](auto& d, auto&) { ::chmod((d / "a.json").c_str(), 0600); },
       {"a.json"}},
      {"a folder made", nullptr, [](auto& d, auto&) { fs::create_directory(d / "sub"); }, {"sub"}},
      // Reads must stay silent, or a reader of the file would wake itself for ever.
      {"a file read",
       [](auto& d, auto&) { write(d / "a.json", "{}"); },
       [](auto& d, auto&) {
         std::ifstream in(d / "a.json");
         std::string s;
         in >> s;
       },
       {}},
      {"a subfolder's file",
       [](auto& d, auto&) { fs::create_directory(d / "sub"); },
       [](auto& d, auto&) { write(d / "sub" / "a.json", "{}"); },
       {}},
      {"another folder", nullptr, [](auto&, auto& o) { write(o / "a.json", "{}"); }, {}},
  };
  for (const auto& c : cases) {
    // Both folders are made under /tmp, which lets the move cases use a plain rename; a rename
    // across file systems would fail.
    Scratch folder, outside;
    if (c.before) c.before(folder.dir, outside.dir);
    auto w = FolderWatcher::watch(folder.dir);
    ASSERT_TRUE(w.has_value()) << w.error().chain();
    c.act(folder.dir, outside.dir);
    EXPECT_EQ(names_until_quiet(**w), c.names) << c.why;
  }
}

TEST(FolderWatcher, TheFolderItselfGoing) {
  Scratch s;
  const auto folder = s.dir / "watched";
  fs::create_directory(folder);
  auto w = FolderWatcher::watch(folder);
  ASSERT_TRUE(w.has_value());
  fs::rename(folder, s.dir / "elsewhere");
  FolderEvent ev;
  ASSERT_EQ((*w)->next(ev, 2s), FolderWatcher::Status::Event);
  // The empty name stands for the watched folder itself, and its going is an ordinary event, not
  // an error.
  EXPECT_EQ(ev.name, "");
  EXPECT_FALSE(ev.error.has_value());
}

TEST(FolderWatcher, WhatCannotBeWatched) {
  Scratch s;
  write(s.dir / "file", "");
  for (const auto& p : {s.dir / "missing", s.dir / "file"}) {
    auto w = FolderWatcher::watch(p);
    ASSERT_FALSE(w.has_value()) << p;
    // Both paths give the same outer message, whether nothing is there or it is a file.
    EXPECT_EQ(w.error().message(), "could not watch " + p.string());
  }
}

TEST(FolderWatcher, TimeoutAndStop) {
  Scratch s;
  auto w = FolderWatcher::watch(s.dir);
  ASSERT_TRUE(w.has_value());
  FolderEvent ev;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ((*w)->next(ev, 100ms), FolderWatcher::Status::Timeout);
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

  // A reader waiting for ever wakes at the stop, and so does every later wait, queued events or not.
  auto waiting = std::async(std::launch::async, [&] {
    // The waiting thread has its own event, so it shares nothing but the watcher with the main
    // thread.
    FolderEvent e;
    return (*w)->next(e, std::nullopt);
  });
  // Gives the other thread time to enter its wait, so that the stop has to wake it and is not
  // merely noticed on entry.
  std::this_thread::sleep_for(50ms);
  (*w)->stop();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), FolderWatcher::Status::Stopped);
  // With a real change made after the stop, a watcher that still looked at events would return
  // Event here.
  write(s.dir / "late", "x");
  EXPECT_EQ((*w)->next(ev, 1s), FolderWatcher::Status::Stopped);
  EXPECT_EQ((*w)->next(ev, std::nullopt), FolderWatcher::Status::Stopped);
}

}  // namespace
}  // namespace dz::platform
