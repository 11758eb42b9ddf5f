#pragma once
// The page's dialog commands ("dialog:open", "dialog:save", "dialog:message").
// Dialogs are window-modal but never block the GUI thread; what the user picks
// joins the file-system scope.
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "shell/fs_plugin.hpp"

namespace shell {

class DialogPlugin {
 public:
  using Done = std::function<void(tv::Result<json>)>;

  explicit DialogPlugin(FsScope& scope) : scope_(scope) {}

  // GUI thread. `done` runs once, on the GUI thread, when the dialog closes.
  void call(std::string_view command, const json& args, QWidget* parent, const Done& done);

  // End-to-end tests cannot drive a native dialog: every file dialog then
  // answers `path` at once, as if the user had picked it.
  void answer_with(std::string path) { answer_ = std::move(path); }

 private:
  FsScope& scope_;
  std::string answer_;
};

}  // namespace shell
