// The folder dialog as the page drives it: opened where the page asks, picked
// with one Enter. A pick of the whole disk or of the home folder is refused
// with a message, and nothing joins the file-system scope.
#include "shell/dialogs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using shell::json;

QWidget* visible_child(QWidget& parent, const char* type) {
  for (QWidget* w : parent.findChildren<QWidget*>()) {
    if (w->isVisible() && w->inherits(type)) return w;
  }
  return nullptr;
}

class FolderPickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tonvale-dialog-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(home_ / "firmware");
    fs::create_directory_symlink(home_, root_ / "home-alias");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens "dialog:open" for a folder where `start` says and presses Enter.
  // Answers the dialog's answer and the text of the message shown (empty: none).
  std::pair<tv::Result<json>, std::string> pick(const fs::path& start) {
    std::optional<tv::Result<json>> got;
    dialogs_.call("dialog:open", json{{"directory", true}, {"defaultPath", start.string()}}, &parent_,
                  [&](tv::Result<json> r) { got = std::move(r); });
    auto* dialog = qobject_cast<QFileDialog*>(visible_child(parent_, "QFileDialog"));
    EXPECT_NE(dialog, nullptr);
    if (dialog == nullptr) return {tv::err("no dialog"), ""};
    static_cast<QDialog*>(dialog)->accept();  // Enter
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got && std::chrono::steady_clock::now() < give_up) QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::string shown;
    if (auto* box = qobject_cast<QMessageBox*>(visible_child(parent_, "QMessageBox"))) {
      shown = box->text().toStdString();
      box->accept();
    }
    QApplication::processEvents();
    if (!got) return {tv::err("no answer"), shown};
    return {std::move(*got), shown};
  }

  fs::path root_;
  fs::path home_ = fs::temp_directory_path() / ("tonvale-dialog-" + std::to_string(::getpid())) / "home";
  shell::FsScope scope_{shell::Resolver::best, home_};
  shell::DialogPlugin dialogs_{scope_};
  QWidget parent_;
};

TEST_F(FolderPickTest, TheWholeDiskOrTheHomeFolderIsRefused) {
  const std::string choose = "choose the folder that holds the firmware files.";
  struct Case {
    fs::path start;
    std::string refusal;  // empty: picked and granted
  } cases[] = {
      {"/", "The whole file system (/) cannot be opened: " + choose},
      {home_, "Your whole home folder (" + home_.string() +
                  ") cannot be opened: choose the folder inside it that "
                  "holds the firmware files."},
      {root_ / "home-alias", "Your whole home folder (" + home_.string() +
                                 ") cannot be opened: choose the folder inside it that holds the firmware files."},
      {root_, root_.string() + " holds your home folder and cannot be opened: " + choose},
      {home_ / "firmware", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.string());
    auto [answer, shown] = pick(c.start);
    const auto inside = scope_.grant((c.start / "firmware" / "fw.mva").string());
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, json(c.start.string()));
      EXPECT_EQ(shown, "");
      EXPECT_TRUE(scope_.grant((c.start / "fw.mva").string()).ok());
      continue;
    }
    ASSERT_FALSE(answer.ok()) << answer->dump();
    EXPECT_EQ(answer.error(), c.refusal);
    EXPECT_EQ(shown, c.refusal) << "the user is told too";
    EXPECT_FALSE(inside.ok()) << "nothing joined the scope";
  }
  // Granting a folder by hand checks the same.
  scope_.allow("/");
  scope_.allow(home_);
  EXPECT_FALSE(scope_.grant("/etc/hostname").ok());
  EXPECT_FALSE(scope_.grant((home_ / "notes.txt").string()).ok());
}

}  // namespace

int main(int argc, char** argv) {
  // No display needed: the widgets dialog draws offscreen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
