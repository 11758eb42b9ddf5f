#pragma once
// The window's page: it stays on our own origin. Every main-frame navigation
// elsewhere is refused; a link the user clicks with target="_blank" opens in
// the system browser; script alone opens nothing.
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineNewWindowRequest;

namespace shell {

bool is_trusted_url(const QUrl& url);

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_new_window(QWebEngineNewWindowRequest& request);
  void on_url_changed(const QUrl& url);
};

}  // namespace shell
