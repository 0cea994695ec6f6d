// SPDX-License-Identifier: MIT
#include "window/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <memory>

#include "window/texts.h"

namespace quarvel {
namespace {

constexpr char kOpenAction[] = "open-folder";

// Waits for the service's word that the user took the action of one notification, and
// leaves once it is closed: the service says either for every notification of every
// program, so only those of its own id count.
class ActionListener : public QObject {
  Q_OBJECT
 public:
  ActionListener(QDBusConnection bus, std::function<void()> open)
      : bus_(std::move(bus)), open_(std::move(open)) {
    const auto listen = [this](const char* signal, const char* slot) {
      bus_.connect(QStringLiteral("org.freedesktop.Notifications"),
                   QStringLiteral("/org/freedesktop/Notifications"),
                   QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(signal),
                   this, slot);
    };
    listen("ActionInvoked", SLOT(Invoked(uint, QString)));
    listen("NotificationClosed", SLOT(Closed(uint, uint)));
  }
  void Identify(uint id) { id_ = id; }

 private slots:
  void Invoked(uint id, const QString& action) {
    if (id != id_ || action != QLatin1String(kOpenAction)) return;
    if (open_) open_();
    deleteLater();
  }
  void Closed(uint id, uint /*reason*/) {
    if (id == id_) deleteLater();
  }

 private:
  QDBusConnection bus_;
  std::function<void()> open_;
  uint id_ = 0;  // none until the service has answered
};

}  // namespace

void Notify(const std::string& summary, const std::string& body, std::function<void()> open,
            QDBusConnection bus) {
  if (!bus.isConnected()) return;
  // org.freedesktop.Notifications.Notify (app name, replaced id, icon, summary, body,
  // actions, hints, timeout): the desktop's own timeout, and the desktop entry, by which the
  // desktop groups it with the program and takes its settings. A server may read the body
  // as markup: a file name in it stays text.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QStringList actions =
      open ? QStringList{QString::fromLatin1(kOpenAction), TrQ("Open folder")} : QStringList();
  call << QStringLiteral("Quarvel") << 0u << QStringLiteral("io.github.quarvel.Quarvel")
       << QString::fromStdString(summary) << QString::fromStdString(body).toHtmlEscaped() << actions
       << QVariantMap{{QStringLiteral("desktop-entry"),
                       QStringLiteral("io.github.quarvel.Quarvel")}}
       << -1;
  if (!open) {
    bus.call(call, QDBus::NoBlock);
    return;
  }
  // Listening before the call goes out, so that no answer is missed; nothing waits for it.
  auto* listener = new ActionListener(bus, std::move(open));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), listener);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, listener,
                   [listener](QDBusPendingCallWatcher* answered) {
                     const QDBusPendingReply<uint> reply = *answered;
                     if (reply.isError()) {
                       listener->deleteLater();
                     } else {
                       listener->Identify(reply.value());
                     }
                     answered->deleteLater();
                   });
}

}  // namespace quarvel

#include "notifications.moc"
