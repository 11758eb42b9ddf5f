#pragma once
// The page's side door into the back end: one QObject on a QWebChannel per
// window. Calls go to the dispatcher or a plugin; answers and events come back
// as signals, always on the GUI thread.
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/env.hpp"
#include "shell/fs_plugin.hpp"

class QWebEnginePage;
class QWidget;

namespace shell {

class Bridge;
class DialogPlugin;

// What a bridge hands calls to; filled in by the setup hook before the event
// loop runs, so every call finds it complete.
struct Services {
  app_lib::Dispatcher* dispatcher = nullptr;
  FsPlugin* fs = nullptr;
  DialogPlugin* dialogs = nullptr;
};

// Sends events to every window's bridge, from any thread.
class EventHub final : public app_lib::Emitter {
 public:
  void emit(std::string_view event, const app_lib::json& payload) override;
  // GUI thread only.
  void add(Bridge* bridge);

 private:
  void deliver(const QString& event, const QString& payload);
  std::vector<QPointer<Bridge>> bridges_;
};

class Bridge final : public QObject {
  Q_OBJECT
 public:
  Bridge(const Services& services, QWebEnginePage* page, QWidget* window);

  // The page's only entry. `args` is the JSON text of the plain arguments;
  // `counts` maps the keys whose values are bytes to their byte counts. The
  // bytes wait in the page under `ticket` until the bridge takes them.
  Q_INVOKABLE void request(int id, const QString& command, const QString& args, const QJsonObject& counts,
                           double ticket);
  // A call whose whole payload is `count` bytes, not a JSON object.
  Q_INVOKABLE void requestRaw(int id, const QString& command, double count, double ticket);

 Q_SIGNALS:
  // `bytes`: the body is base64 of a byte answer rather than JSON text.
  void answered(int id, bool ok, const QString& body, bool bytes);
  void pageEvent(const QString& name, const QString& payload);
  // For the shell itself (start-up probe), not exposed meaning to the page.
  void commandSeen(int id, const QString& command);

 private:
  // Safe from any thread.
  static void answer_later(QPointer<Bridge> self, int id, bool ok, std::string body, bool bytes);
  bool caller_trusted() const;
  // Trust check and the start-up probe's notice; false when answered already.
  bool accept_call(int id, const QString& command);
  void dispatch(int id, app_lib::Call call);
  // Takes the call's bytes from the page, then dispatches it; `raw` when they
  // are its whole payload.
  void dispatch_with_bytes(int id, app_lib::Call call, const std::vector<std::pair<std::string, double>>& counts,
                           double ticket, bool raw);

  const Services& services_;
  QPointer<QWebEnginePage> page_;
  QPointer<QWidget> window_;
};

}  // namespace shell
