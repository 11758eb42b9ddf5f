#include "shell/web_page.hpp"

#include <QDesktopServices>
#include <QWebEngineNewWindowRequest>
#include <cstdio>

#include "common/text.hpp"
#include "shell/config.hpp"

namespace shell {

namespace {

bool opens_externally(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// The page's words on stderr: escaped, so the page cannot drive the terminal.
std::string printable(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  return tv::printable(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

void log_refused(const char* what, const QUrl& url) {
  std::fprintf(stderr, "%s refused: %s\n", what, printable(url.toString()).c_str());
}

}  // namespace

bool is_trusted_url(const QUrl& url) {
  return is_trusted_origin(app_config(), url.scheme().toStdString(), url.host().toStdString(), url.port());
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::newWindowRequested, this, &AppPage::on_new_window);
  connect(this, &QWebEnginePage::urlChanged, this, &AppPage::on_url_changed);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_trusted_url(url)) return true;
  // about:blank and srcdoc frames share their parent's origin.
  if (!is_main_frame && url.scheme() == "about") return true;
  // No user gesture is known here: a link meant for the browser carries
  // target="_blank" and arrives as a new-window request.
  log_refused("navigation", url);
  return false;
}

// Returning no page makes the engine ask on_new_window, which knows whether
// the user asked for it.
QWebEnginePage* AppPage::createWindow(WebWindowType) {
  return nullptr;
}

void AppPage::on_new_window(QWebEngineNewWindowRequest& request) {
  const QUrl url = request.requestedUrl();
  if (request.isUserInitiated() && opens_externally(url) && !is_trusted_url(url)) {
    QDesktopServices::openUrl(url);
    return;
  }
  log_refused("new window", url);
}

// Navigations that need no network request (about:blank, about:srcdoc) never
// reach acceptNavigationRequest; put the packaged page back at once.
void AppPage::on_url_changed(const QUrl& url) {
  if (url.isEmpty() || is_trusted_url(url)) return;
  log_refused("navigation", url);
  setUrl(QUrl(QString::fromUtf8(app_config().page_url.data(), static_cast<qsizetype>(app_config().page_url.size()))));
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  if (level == InfoMessageLevel) return;
  std::fprintf(stderr, "page: %s (%s:%d)\n", printable(message).c_str(), printable(source).c_str(), line);
}

}  // namespace shell
