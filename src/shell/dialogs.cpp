/*
 * Turns a page command into a Qt message box or file dialog and hands the outcome to `done`. Open
 * and save share one path and differ in dialog mode and answer shape. `call` returns once a dialog
 * is shown, so the result is dealt with in handlers on its `finished` signal. There the picks go
 * through check_pick and then allow before their paths reach the page.
 */
#include "shell/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace shell {

namespace {

// A missing or non-string argument gives an empty string, which callers treat as not given.
// `contains` has to come first: operator[] on a const json must not be used with an absent key.
QString text_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return QString::fromStdString(args[key].get<std::string>());
}

bool bool_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// [{name, extensions: ["mva"]}] -> "Firmware (*.mva)"
QStringList name_filters(const json& args) {
  QStringList filters;
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return filters;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    QStringList patterns;
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        // A bare "*" goes through as it is, since "*.*" would hide names without a dot outside
        // Windows.
        if (e.is_string())
          patterns << (e.get<std::string>() == "*" ? QStringLiteral("*")
                                                   : "*." + QString::fromStdString(e.get<std::string>()));
      }
    }
    const QString name =
        f.contains("name") && f["name"].is_string() ? QString::fromStdString(f["name"].get<std::string>()) : QString();
    // Both values go in with one arg call, so a "%2" inside the page's name is not replaced by the
    // patterns.
    filters << QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
  }
  return filters;
}

}  // namespace

void DialogPlugin::call(std::string_view command, const json& args, QWidget* parent, const Done& done) {
  if (command == "dialog:message") {
    if (!args.is_object() || !args.contains("message") || !args["message"].is_string()) {
      done(tv::err("dialog:message: argument `message` must be a string"));
      return;
    }
    const QString kind = text_arg(args, "kind");
    const auto icon = kind == "error"     ? QMessageBox::Critical
                      : kind == "warning" ? QMessageBox::Warning
                                          : QMessageBox::Information;
    auto* box = new QMessageBox(icon, text_arg(args, "title"), text_arg(args, "message"), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // `done` is a reference, so the handler takes a copy that outlives this call.
    QObject::connect(box, &QMessageBox::finished, box, [done](int) { done(json(nullptr)); });
    box->open();
    return;
  }
  const bool save = command == "dialog:save";
  if (!save && command != "dialog:open") {
    done(tv::err("unknown command " + std::string(command)));
    return;
  }
  if (!answer_.empty()) {
    scope_.allow(answer_);
    done(!save && bool_arg(args, "multiple") ? json::array({answer_}) : json(answer_));
    return;
  }
  auto* dialog = new QFileDialog(parent, text_arg(args, "title"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const QStringList filters = name_filters(args);
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  const QString default_path = text_arg(args, "defaultPath");
  if (!default_path.isEmpty()) dialog->selectFile(default_path);
  // A save answers with one path even if `multiple` is set.
  const bool multiple = !save && bool_arg(args, "multiple");
  if (save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  } else if (bool_arg(args, "directory")) {
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // The handler holds the scope and not `this`, so the FsScope must outlive the dialog.
  FsScope* scope = &scope_;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, multiple, scope, parent](int result) {
    const QStringList picked = result == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
    if (picked.isEmpty()) {
      done(json(nullptr));
      return;
    }
    // The page chose where the dialog opened: the user is told, whatever the page does with the answer.
    for (const QString& p : picked) {
      if (auto refused = scope->check_pick(p.toStdString()); !refused) {
        // Parented to the window, since the file dialog deletes itself on closing and would take
        // this box along.
        auto* box = new QMessageBox(QMessageBox::Warning, dialog->windowTitle(),
                                    QString::fromStdString(refused.error()), QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        done(refused.err());
        return;
      }
    }
    json paths = json::array();
    // Granting waits until every pick has passed: if the second of two is refused, the first is
    // not allowed either.
    for (const QString& p : picked) {
      scope->allow(p.toStdString());
      paths.push_back(p.toStdString());
    }
    done(multiple ? paths : paths.front());
  });
  dialog->open();
}

}  // namespace shell
