// A bare Qt WebEngine window showing one static page, the yardstick that
// window.bench.cjs holds tonvale-demo against: the same window size, an
// off-the-record profile like the product's, nothing else. Prints
// "bare: first script after N ms" to stderr when the page's script runs.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdio>

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title></head>
<body><h1>A static page</h1><p>Nothing to see.</p>
<script>console.log('first script');</script></body></html>)";

class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent, const QElapsedTimer& since_start)
      : QWebEnginePage(profile, parent), since_start_(since_start) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override {
    if (seen_ || message != QLatin1String("first script")) return;
    seen_ = true;
    std::fprintf(stderr, "bare: first script after %lld ms\n", static_cast<long long>(since_start_.elapsed()));
  }

 private:
  const QElapsedTimer& since_start_;
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer since_start;
  since_start.start();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(&app);
  QMainWindow window;
  auto* view = new QWebEngineView(&window);
  view->setPage(new Page(profile, view, since_start));
  view->setHtml(QString::fromUtf8(kPage));
  window.setCentralWidget(view);
  window.resize(1080, 720);
  window.show();
  const int status = QApplication::exec();
  delete view;
  return status;
}
