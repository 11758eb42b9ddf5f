#pragma once
// Serves the packaged page under app://localhost/.
#include <QWebEngineUrlSchemeHandler>

#include "shell/assets.hpp"

namespace shell {

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AppSchemeHandler(const PackedAssets& assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Must run before QApplication exists.
  static void register_scheme();

 private:
  const PackedAssets& assets_;
};

}  // namespace shell
