// SPDX-License-Identifier: MIT
#include "window/notifications.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace quarvel {

void Notify(const std::string& summary, const std::string& body, QDBusConnection bus) {
  if (!bus.isConnected()) return;
  // org.freedesktop.Notifications.Notify (app name, replaced id, icon, summary, body,
  // actions, hints, timeout): the desktop's own timeout, no actions to answer, and the
  // desktop entry, by which the desktop groups it with the program and takes its settings.
  // A server may read the body as markup: a file name in it stays text.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QStringLiteral("Quarvel") << 0u << QStringLiteral("io.github.quarvel.Quarvel")
       << QString::fromStdString(summary) << QString::fromStdString(body).toHtmlEscaped()
       << QStringList()
       << QVariantMap{{QStringLiteral("desktop-entry"),
                       QStringLiteral("io.github.quarvel.Quarvel")}}
       << -1;
  bus.call(call, QDBus::NoBlock);
}

}  // namespace quarvel
