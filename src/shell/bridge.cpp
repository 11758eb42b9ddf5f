/*
 * Carries calls from the page to the back end and brings answers and events back as signals. A
 * call first passes the origin check, then its name prefix sends it to the dialog plugin, the file
 * plugin or the dispatcher; byte arguments for the dispatcher are fetched from the page by script
 * beforehand. Answers from the dispatcher and the file plugin are queued to the GUI thread, where
 * a guarded pointer shows whether the bridge still exists. The id ties an answer to its call.
 */
#include "shell/bridge.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "shell/bridge_bytes.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"

namespace shell {

namespace {

QString to_qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString untrusted_text() {
  return QStringLiteral("the bridge answers only the packaged page");
}

bool is_plugin_call(const std::string& name) {
  return name.starts_with("fs:") || name.starts_with("dialog:");
}

// One take's answer as slices of its byte arrays, which `taken` keeps alive; a
// value of any other type is nothing (QVariant would turn a string into bytes,
// so the type is checked, not converted).
TakenPart slices_of(const QVariantMap& taken) {
  TakenPart out;
  for (auto it = taken.begin(); it != taken.end(); ++it) {
    // The slot is made before the type check, so a key with a value of the wrong type stays
    // visible, and ByteAssembly::add can refuse it even if nobody declared it.
    auto& slot = out[it.key().toStdString()];
    if (it.value().typeId() != QMetaType::QByteArray) continue;
    const QByteArray& bytes = *static_cast<const QByteArray*>(it.value().constData());
    slot.emplace(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
  }
  return out;
}

// Invalid UTF-8 in a string becomes the replacement character; the default handler would throw.
std::string dump(const app_lib::json& value) {
  return value.dump(-1, ' ', false, app_lib::json::error_handler_t::replace);
}

// Runs `fn` on the GUI thread. qApp outlives every worker: the process ends
// without tearing the application down.
template <class Fn>
void on_gui_thread(Fn&& fn) {
  // Queued even when the caller is on the GUI thread already, so `fn` runs later from the event
  // loop and not inside the caller.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

}  // namespace

// The payload is serialised on the calling thread, so the reference need not outlive the call. The
// hub itself must still exist when the queued delivery runs. Only that delivery reads `bridges_`,
// which is why there is no lock.
void EventHub::emit(std::string_view event, const app_lib::json& payload) {
  QString name = to_qstring(event), text = to_qstring(dump(payload));
  on_gui_thread([this, name = std::move(name), text = std::move(text)] { deliver(name, text); });
}

void EventHub::add(Bridge* bridge) {
  bridges_.emplace_back(bridge);
}

void EventHub::deliver(const QString& event, const QString& payload) {
  for (const auto& bridge : bridges_) {
    // Entries are not removed; a destroyed bridge leaves a null pointer here.
    if (bridge) Q_EMIT bridge->pageEvent(event, payload);
  }
}

// The page is the parent and deletes the bridge with it. `services` is kept by reference, so it
// must outlive the bridge.
Bridge::Bridge(const Services& services, QWebEnginePage* page, QWidget* window)
    : QObject(page), services_(services), page_(page), window_(window) {}

bool Bridge::caller_trusted() const {
  if (!page_) return false;
  // Read afresh for each check, so navigation changes the verdict. QUrl::port() gives -1 when the
  // URL names no port, which is how the packaged origin is listed.
  const QUrl url = page_->url();
  return is_trusted_origin(app_config(), url.scheme().toStdString(), url.host().toStdString(), url.port());
}

void Bridge::answer_later(QPointer<Bridge> self, int id, bool ok, std::string body, bool bytes) {
  on_gui_thread([self = std::move(self), id, ok, body = std::move(body), bytes] {
    // `self` is tested here and not by the caller, since the bridge may be destroyed while the
    // answer waits in the queue.
    if (self) Q_EMIT self->answered(id, ok, to_qstring(body), bytes);
  });
}

bool Bridge::accept_call(int id, const QString& command) {
  if (!caller_trusted()) {
    Q_EMIT answered(id, false, untrusted_text(), false);
    return false;
  }
  // Comes after the check, so a refused call is not announced.
  Q_EMIT commandSeen(id, command);
  return true;
}

void Bridge::dispatch(int id, app_lib::Call call) {
  services_.dispatcher->invoke(std::move(call), [self = QPointer<Bridge>(this), id](app_lib::Answer answer) {
    answer_later(self, id, answer.ok, std::move(answer.body), false);
  });
}

// Checks counts and ticket, asks the page for all parts, and dispatches when the last one is in.
// For example, one value of 600 KiB needs three takes, at offsets 0, 256 and 512 KiB, bringing
// 256, 256 and 88 KiB.
void Bridge::dispatch_with_bytes(int id, app_lib::Call call, const std::vector<std::pair<std::string, double>>& counts,
                                 double ticket, bool raw) {
  auto wanted = read_counts(counts);
  if (!wanted) {
    Q_EMIT answered(id, false, to_qstring(wanted.error()), false);
    return;
  }
  // Without byte values the ticket is not looked at; ByteAssembly also requires at least one key.
  if (wanted->empty()) {
    dispatch(id, std::move(call));
    return;
  }
  const auto valid_ticket = read_ticket(ticket);
  if (!valid_ticket || !page_) {
    Q_EMIT answered(id, false, to_qstring(bytes_refused(wanted->begin()->first)), false);
    return;
  }
  struct Taking {
    app_lib::Call call;
    ByteAssembly bytes;
  };
  // Shared by the callbacks of all parts, which run after this method has returned.
  auto taking = std::make_shared<Taking>(Taking{std::move(call), ByteAssembly(*wanted)});
  // All parts at once: each part's answer is checked as it comes; the first
  // refusal answers the call and the parts after it are dropped.
  for (std::size_t part = 0; part < taking->bytes.parts(); ++part) {
    page_->runJavaScript(to_qstring(taking->bytes.script(*valid_ticket, part)), QWebEngineScript::MainWorld,
                         [self = QPointer<Bridge>(this), id, taking, part, raw](const QVariant& taken) {
                           // After a refusal the later parts return silently, so the page gets one
                           // answer for the id.
                           if (!self || taking->bytes.refusal()) return;
                           // An answer that is not a map becomes an empty part, which add()
                           // refuses for its missing key. The slices point into a temporary map
                           // that lives until this statement ends; add() copies them in time.
                           taking->bytes.add(
                               part, taken.typeId() == QMetaType::QVariantMap ? slices_of(taken.toMap()) : TakenPart{});
                           if (const auto& refusal = taking->bytes.refusal()) {
                             Q_EMIT self->answered(id, false, to_qstring(*refusal), false);
                             return;
                           }
                           // Only the callback that completes the set gets past this line, so the
                           // call is dispatched once.
                           if (!taking->bytes.complete()) return;
                           // The page may have gone elsewhere meanwhile.
                           if (!self->caller_trusted()) {
                             Q_EMIT self->answered(id, false, untrusted_text(), false);
                             return;
                           }
                           auto bytes = std::move(taking->bytes).take();
                           if (raw) {
                             // requestRaw declares a single key, so the first value is the whole
                             // payload.
                             taking->call.raw_payload = std::move(bytes.begin()->second);
                           } else {
                             taking->call.bulk_bytes = std::move(bytes);
                           }
                           self->dispatch(id, std::move(taking->call));
                         });
  }
}

void Bridge::requestRaw(int id, const QString& command, double count, double ticket) {
  if (!accept_call(id, command)) return;
  const std::string name = command.toStdString();
  // Plugins take JSON arguments, which a raw call does not have.
  if (is_plugin_call(name)) {
    Q_EMIT answered(id, false, QStringLiteral("invalid arguments for ") + command, false);
    return;
  }
  app_lib::Call call;
  call.name = name;
  dispatch_with_bytes(id, std::move(call), {{std::string(kPayloadKey), count}}, ticket, true);
}

void Bridge::request(int id, const QString& command, const QString& args, const QJsonObject& counts, double ticket) {
  if (!accept_call(id, command)) return;
  const std::string name = command.toStdString();

  // Plugins take JSON alone; bytes handed to them are left where they wait.
  if (is_plugin_call(name)) {
    // With exceptions off, malformed text gives a discarded value instead of a throw. Calls for
    // the dispatcher skip this and pass their text on unparsed.
    auto parsed = app_lib::json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
      Q_EMIT answered(id, false, QStringLiteral("invalid arguments for ") + command, false);
      return;
    }
    if (name.starts_with("dialog:")) {
      // This callback emits directly instead of going through answer_later, so the plugin must run
      // it on the GUI thread.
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
        // Encoded before the hop to the GUI thread, which then handles only the finished text.
        // Base64 makes 4 characters of every 3 bytes; the final flag tells the page to expect it.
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
  std::vector<std::pair<std::string, double>> declared;
  // -1 lies below the range read_counts accepts, so the refusal names this key.
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // A count that is not a number is refused like a wrong one.
    declared.emplace_back(it.key().toStdString(), it.value().isDouble() ? it.value().toDouble() : -1.0);
  }
  dispatch_with_bytes(id, std::move(call), declared, ticket, false);
}

}  // namespace shell
