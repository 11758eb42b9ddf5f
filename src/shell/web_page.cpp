#include "shell/web_page.hpp"

#include <QDesktopServices>
#include <cstdio>

#include "shell/config.hpp"

namespace shell {

namespace {

bool opens_externally(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Catches the first navigation of a window the page asked for (target=_blank,
// window.open) and hands it to the system browser instead.
class ExternalOpener final : public QWebEnginePage {
 public:
  ExternalOpener(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (opens_externally(url) && !is_trusted_url(url)) QDesktopServices::openUrl(url);
    deleteLater();
    return false;
  }
};

}  // namespace

bool is_trusted_url(const QUrl& url) {
  return is_trusted_origin(app_config(), url.scheme().toStdString(), url.host().toStdString(), url.port());
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_trusted_url(url)) return true;
  // about:blank and srcdoc frames share their parent's origin.
  if (!is_main_frame && url.scheme() == "about") return true;
  if (is_main_frame && type == NavigationTypeLinkClicked && opens_externally(url)) QDesktopServices::openUrl(url);
  std::fprintf(stderr, "navigation refused: %s\n", url.toString().toUtf8().constData());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  return new ExternalOpener(profile(), this);
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  if (level == InfoMessageLevel) return;
  std::fprintf(stderr, "page: %s (%s:%d)\n", message.toUtf8().constData(), source.toUtf8().constData(), line);
}

}  // namespace shell
