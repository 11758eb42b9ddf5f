#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/clock.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "shell/fs_plugin.hpp"
#include "shell/log_file.hpp"
#include "shell/run.hpp"
#include "shell/scheme.hpp"
#include "shell/web_page.hpp"

// The bridge bootstrap is a resource of this static library; pull it in.
static void init_shell_resources() {
  Q_INIT_RESOURCE(shell);
}

namespace app_lib {

namespace {

QString qstr(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Everything the window application holds for its whole run.
struct Shell {
  Shell(usb::Backend& usb_backend) : usb(usb_backend) {}
  usb::Backend& usb;
  tv::SteadyClock clock;
  shell::EventHub events;
  shell::Services services;
  std::unique_ptr<Dispatcher> dispatcher;
  shell::FsScope fs_scope;
  std::unique_ptr<shell::FsPlugin> fs;
  std::unique_ptr<shell::DialogPlugin> dialogs;
  QWebEngineProfile* profile = nullptr;
  QString bootstrap;  // qwebchannel.js + the bridge bootstrap
};

void add_bridge_scripts(QWebEnginePage* page, const QString& source) {
  QWebEngineScript script;
  script.setName(QStringLiteral("tonvale-bridge"));
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);  // foreign frames never see the bridge
  page->scripts().insert(script);
}

// A window "main" with its page and bridge. Shown later by the setup hook.
QMainWindow* create_main_window(Shell& shell, bool centered) {
  const auto& cfg = shell::app_config();
  auto* window = new QMainWindow();
  window->setObjectName(qstr(cfg.window.label));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(qstr(cfg.window.title));
  const auto& icon = shell::packed_assets().window_icon;
  const QImage image(icon.rgba.data(), icon.width, icon.height, static_cast<qsizetype>(icon.width) * 4,
                     QImage::Format_RGBA8888);
  window->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));

  auto* view = new QWebEngineView(window);
  auto* page = new shell::AppPage(shell.profile, view);
  view->setPage(page);
  view->setAcceptDrops(cfg.window.file_drop);
  auto* channel = new QWebChannel(page);
  auto* bridge = new shell::Bridge(shell.services, page, window);
  channel->registerObject(QStringLiteral("tonvale"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  add_bridge_scripts(page, shell.bootstrap);
  shell.events.add(bridge);
  window->setCentralWidget(view);

  const QSize size(cfg.window.width, cfg.window.height);
  window->resize(size);
  if (centered && window->screen()) {
    window->setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, window->screen()->availableGeometry()));
  }
  view->setUrl(QUrl(qstr(cfg.page_url)));
  return window;
}

// Closing the window abandons a running flash and strands the controller in
// its bootloader, and cancels the station's units: ask first. A confirmed close goes on as any other.
class CloseGuard final : public QObject {
 public:
  CloseGuard(Dispatcher& dispatcher, QWidget* window) : QObject(window), dispatcher_(dispatcher), window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_ || event->type() != QEvent::Close) return false;
    const auto question = dispatcher_.close_question();
    if (!question) return false;
    QMessageBox box(QMessageBox::Warning, window_->windowTitle(), qstr(*question),
                    QMessageBox::Close | QMessageBox::Cancel, window_);
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() == QMessageBox::Close) return false;
    event->ignore();
    return true;
  }

 private:
  Dispatcher& dispatcher_;
  QWidget* window_;
};

QMainWindow* find_window(const QString& label) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == label) return qobject_cast<QMainWindow*>(w);
  }
  return nullptr;
}

// Managed state (UsbState and FlashState live in the dispatcher), then the
// plugins, then the window.
tv::Status setup(Shell& shell) {
  DispatcherOptions options;
  // The production log: only a file the user picked in the save dialog.
  options.open_log = [&scope = shell.fs_scope](const std::string& path) {
    return shell::open_production_log(scope, path);
  };
  shell.dispatcher = std::make_unique<Dispatcher>(Env{shell.usb, shell.clock, &shell.events}, std::move(options));
  shell.services.dispatcher = shell.dispatcher.get();
  shell.dialogs = std::make_unique<shell::DialogPlugin>(shell.fs_scope);
  shell.services.dialogs = shell.dialogs.get();
  shell.fs = std::make_unique<shell::FsPlugin>(shell.fs_scope, shell.clock);
  shell.services.fs = shell.fs.get();

  const auto& cfg = shell::app_config();
  QMainWindow* window = find_window(qstr(cfg.window.label));
  if (window == nullptr) {
    window = create_main_window(shell, false);
    if (window == nullptr) return tv::err("cannot create the window");
  }
  window->installEventFilter(new CloseGuard(*shell.dispatcher, window));
  window->show();
  window->raise();
  window->activateWindow();
  return {};
}

// TONVALE_SMOKE_DIR (tonvale-demo only): report the page's first command, then save
// a screenshot of the window into that directory and quit.
void arm_smoke_probe(const QString& dir, const QElapsedTimer& since_start) {
  QMainWindow* window = find_window(QStringLiteral("main"));
  auto* bridge = window ? window->findChild<shell::Bridge*>() : nullptr;
  if (bridge == nullptr) return;
  QTimer::singleShot(120000, qApp, [] {
    std::fprintf(stderr, "smoke: the page called no command\n");
    QCoreApplication::exit(2);
  });
  auto first = std::make_shared<int>(-1);
  QObject::connect(bridge, &shell::Bridge::commandSeen, qApp, [first, since_start](int id, const QString& command) {
    if (*first != -1) return;
    *first = id;
    std::fprintf(stderr, "smoke: first command %s after %lld ms\n", command.toUtf8().constData(),
                 static_cast<long long>(since_start.elapsed()));
  });
  QObject::connect(bridge, &shell::Bridge::answered, qApp, [first, dir, window](int id, bool ok, const QString& body) {
    if (id != *first) return;
    std::fprintf(stderr, "smoke: answered %s %s\n", ok ? "ok" : "error", body.left(200).toUtf8().constData());
    // Give the page a moment to render what it got.
    QTimer::singleShot(1500, qApp, [dir, window] {
      QDir().mkpath(dir);
      const QString path = QDir(dir).filePath(QStringLiteral("tonvale-demo.png"));
      const bool saved = window->grab().save(path);
      std::fprintf(stderr, "smoke: screenshot %s %s\n", path.toUtf8().constData(), saved ? "saved" : "failed");
      QCoreApplication::exit(saved ? 0 : 3);
    });
  });
}

}  // namespace

int run_shell(usb::Backend& usb, ShellOptions options) {
  QElapsedTimer since_start;
  since_start.start();
  // The engine reads these when it starts; without test hooks nothing from the
  // environment may open its debugging port or add switches.
  if (!options.test_hooks) {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
  shell::AppSchemeHandler::register_scheme();
  init_shell_resources();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  // The program takes no command line; Qt still wants an argv.
  static int argc = 1;
  static char name[] = "tonvale";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const auto& cfg = shell::app_config();
  QApplication::setApplicationName(qstr(cfg.product_name));
  QApplication::setApplicationVersion(qstr(cfg.version));
  QApplication::setDesktopFileName(qstr(cfg.identifier));

  auto shell = std::make_unique<Shell>(usb);
  // Off the record: the program keeps no state between runs.
  shell->profile = new QWebEngineProfile(&app);
  // The page is untrusted input: no file:// reads, no remote reads from local
  // content, no windows opened by script, no navigation by dropped URLs.
  QWebEngineSettings* settings = shell->profile->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  shell->profile->installUrlSchemeHandler(
      QByteArray(shell::kAppScheme.data(), static_cast<qsizetype>(shell::kAppScheme.size())),
      new shell::AppSchemeHandler(shell::packed_assets(), shell->profile));
  // The page saves its flash log as a blob download; the technician picks where
  // it goes. Nothing else may download.
  QObject::connect(shell->profile, &QWebEngineProfile::downloadRequested, [](QWebEngineDownloadRequest* req) {
    if (req->url().scheme() != QLatin1String("blob")) {
      req->cancel();
      return;
    }
    const QString target = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save the flash log"),
                                                        QDir::home().filePath(req->downloadFileName()));
    if (target.isEmpty()) {
      req->cancel();
      return;
    }
    const QFileInfo info(target);
    req->setDownloadDirectory(info.absolutePath());
    req->setDownloadFileName(info.fileName());
    req->accept();
  });
  const QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  const QString bootstrap_js = read_resource(QStringLiteral(":/tonvale/bridge_bootstrap.js"));
  if (channel_js.isEmpty() || bootstrap_js.isEmpty()) {
    std::fprintf(stderr, "running the application failed: the bridge scripts are missing\n");
    return 1;
  }
  shell->bootstrap = channel_js + QStringLiteral("\n") + bootstrap_js;

  if (cfg.window.create_at_start) create_main_window(*shell, cfg.window.centered);
  if (auto status = setup(*shell); !status) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", status.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // TONVALE_TEST_PICKED (tonvale-demo only): the path every file dialog answers,
  // for end-to-end tests that cannot drive the native dialog.
  if (const QByteArray picked = options.test_hooks ? qgetenv("TONVALE_TEST_PICKED") : QByteArray(); !picked.isEmpty()) {
    shell->dialogs->answer_with(std::string(picked.constData(), static_cast<std::size_t>(picked.size())));
  }
  if (const QByteArray dir = options.test_hooks ? qgetenv("TONVALE_SMOKE_DIR") : QByteArray(); !dir.isEmpty()) {
    arm_smoke_probe(QString::fromLocal8Bit(dir), since_start);
  }

  const int status = QApplication::exec();
  // Close the web side cleanly, then leave without waiting for running
  // commands (a flash job or a bootloader wait is abandoned).
  QList<QPointer<QWidget>> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) windows.append(w);
  for (const auto& w : windows) delete w.data();
  delete shell->profile;
  // The station's units are cancelled and waited for, so that each one's
  // production-log line is written. The dispatcher is not destroyed (that
  // would wait for the other commands), but the window's private firmware
  // folder goes with the window.
  shell->dispatcher->end_station();
  shell->dispatcher->firmware_folder().remove();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app_lib
