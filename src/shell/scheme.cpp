/*
 * Registers the page's scheme with the web engine and answers requests on it from the packed
 * assets. The path goes to resolve_asset still percent-encoded; a miss fails the job as not found,
 * and a hit passes through the content policy before its bytes are sent.
 */
#include "shell/scheme.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cstdio>

#include "shell/config.hpp"

namespace shell {

void AppSchemeHandler::register_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Not a local scheme and no local access: the page must not reach file://.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QByteArray raw = job->requestUrl().path(QUrl::FullyEncoded).toUtf8();
  auto asset = resolve_asset(assets_, std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
  if (!asset) {
    std::fprintf(stderr, "%s\n", asset.error().c_str());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  apply_content_policy(*asset, app_config().content_security_policy);
  auto* buffer = new QBuffer(job);  // freed with the job
  // setData copies the bytes, so the reply can still be read after the local asset is gone.
  buffer->setData(reinterpret_cast<const char*>(asset->bytes.data()), static_cast<int>(asset->bytes.size()));
  job->reply(QByteArray::fromStdString(asset->mime_type), buffer);
}

}  // namespace shell
