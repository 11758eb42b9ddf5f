#pragma once
// The window's page: it stays on our own origin. Links elsewhere open in the
// system browser; every other navigation away, and foreign frames, are refused.
#include <QUrl>
#include <QWebEnginePage>

namespace shell {

bool is_trusted_url(const QUrl& url);

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

}  // namespace shell
