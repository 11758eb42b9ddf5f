// Each tonvale-cli process keeps the firmware it is handed in a private folder
// of its own, removed when it ends normally.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_run.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CliTempFolder, EachProcessHasItsOwnFolderRemovedWhenItEnds) {
  const fs::path tmp = tvtest::temp_path("cli-temp-folder");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  std::string paths[2];
  for (auto& path : paths) {
    // What the process answered, and whether its folder was there while it ran.
    auto r = tvtest::run_cli("invoke save_temp_mva '{\"bytes\":[1,2,3]}'", "cli-temp-folder", "TMPDIR=" + tmp.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    path = nlohmann::json::parse(r.out).get<std::string>();
    EXPECT_EQ(fs::path(path).filename(), "cloud_firmware.mva");
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), tmp);
  }
  EXPECT_NE(fs::path(paths[0]).parent_path(), fs::path(paths[1]).parent_path());
  EXPECT_TRUE(fs::is_empty(tmp)) << "a folder outlived its process";
  fs::remove_all(tmp);
}

}  // namespace
