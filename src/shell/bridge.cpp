#include "shell/bridge.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <utility>

#include "shell/bridge_bytes.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"

namespace shell {

namespace {

QString to_qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::optional<std::vector<std::uint8_t>> bytes_of(const QString& base64) {
  return decode_base64(
      std::u16string_view(reinterpret_cast<const char16_t*>(base64.utf16()), static_cast<std::size_t>(base64.size())));
}

std::string dump(const app_lib::json& value) {
  return value.dump(-1, ' ', false, app_lib::json::error_handler_t::replace);
}

// Runs `fn` on the GUI thread. qApp outlives every worker: the process ends
// without tearing the application down.
template <class Fn>
void on_gui_thread(Fn&& fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

}  // namespace

void EventHub::emit(std::string_view event, const app_lib::json& payload) {
  QString name = to_qstring(event), text = to_qstring(dump(payload));
  on_gui_thread([this, name = std::move(name), text = std::move(text)] { deliver(name, text); });
}

void EventHub::add(Bridge* bridge) {
  bridges_.emplace_back(bridge);
}

void EventHub::deliver(const QString& event, const QString& payload) {
  for (const auto& bridge : bridges_) {
    if (bridge) Q_EMIT bridge->pageEvent(event, payload);
  }
}

Bridge::Bridge(const Services& services, QWebEnginePage* page, QWidget* window)
    : QObject(page), services_(services), page_(page), window_(window) {}

bool Bridge::caller_trusted() const {
  if (!page_) return false;
  const QUrl url = page_->url();
  return is_trusted_origin(app_config(), url.scheme().toStdString(), url.host().toStdString(), url.port());
}

void Bridge::answer_later(QPointer<Bridge> self, int id, bool ok, std::string body, bool bytes) {
  on_gui_thread([self = std::move(self), id, ok, body = std::move(body), bytes] {
    if (self) Q_EMIT self->answered(id, ok, to_qstring(body), bytes);
  });
}

bool Bridge::accept_call(int id, const QString& command) {
  if (!caller_trusted()) {
    Q_EMIT answered(id, false, QStringLiteral("the bridge answers only the packaged page"), false);
    return false;
  }
  Q_EMIT commandSeen(id, command);
  return true;
}

void Bridge::dispatch(int id, app_lib::Call call) {
  services_.dispatcher->invoke(std::move(call), [self = QPointer<Bridge>(this), id](app_lib::Answer answer) {
    answer_later(self, id, answer.ok, std::move(answer.body), false);
  });
}

void Bridge::requestRaw(int id, const QString& command, const QString& bytes) {
  if (!accept_call(id, command)) return;
  const std::string name = command.toStdString();
  if (name.starts_with("fs:") || name.starts_with("dialog:")) {
    Q_EMIT answered(id, false, QStringLiteral("invalid arguments for ") + command, false);
    return;
  }
  auto decoded = bytes_of(bytes);
  if (!decoded) {
    Q_EMIT answered(id, false, QStringLiteral("invalid bytes payload"), false);
    return;
  }
  app_lib::Call call;
  call.name = name;
  call.raw_payload = std::move(*decoded);
  dispatch(id, std::move(call));
}

void Bridge::request(int id, const QString& command, const QString& args, const QJsonObject& bulk) {
  if (!accept_call(id, command)) return;
  const std::string name = command.toStdString();

  if (name.starts_with("fs:") || name.starts_with("dialog:")) {
    auto parsed = app_lib::json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
      Q_EMIT answered(id, false, QStringLiteral("invalid arguments for ") + command, false);
      return;
    }
    if (name.starts_with("dialog:")) {
      services_.dialogs->call(name, parsed, window_, [self = QPointer<Bridge>(this), id](tv::Result<app_lib::json> r) {
        if (!self) return;
        if (r) {
          Q_EMIT self->answered(id, true, to_qstring(dump(*r)), false);
        } else {
          Q_EMIT self->answered(id, false, to_qstring(r.error()), false);
        }
      });
      return;
    }
    // File reads may be large: off the GUI thread, on the plugin's own workers.
    services_.fs->submit(name, std::move(parsed), [self = QPointer<Bridge>(this), id](tv::Result<PluginAnswer> r) {
      if (!r) {
        answer_later(self, id, false, r.error(), false);
      } else if (r->bytes) {
        const QByteArray raw(reinterpret_cast<const char*>(r->bytes->data()), static_cast<qsizetype>(r->bytes->size()));
        answer_later(self, id, true, raw.toBase64().toStdString(), true);
      } else {
        answer_later(self, id, true, dump(r->value), false);
      }
    });
    return;
  }

  app_lib::Call call;
  call.name = name;
  call.args_json = args.toStdString();
  for (auto it = bulk.begin(); it != bulk.end(); ++it) {
    auto decoded = it.value().isString() ? bytes_of(it.value().toString()) : std::nullopt;
    if (!decoded) {
      Q_EMIT answered(id, false, QStringLiteral("invalid bytes for `%1`").arg(it.key()), false);
      return;
    }
    call.bulk_bytes.emplace(it.key().toStdString(), std::move(*decoded));
  }
  dispatch(id, std::move(call));
}

}  // namespace shell
