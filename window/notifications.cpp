// SPDX-License-Identifier: MIT
#include "window/notifications.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace quarvel {

void Notify(const std::string& summary, const std::string& body, QDBusConnection bus) {
  if (!bus.isConnected()) return;
  // org.freedesktop.Notifications.Notify (app name, replaced id, icon, summary, body,
  // actions, hints, timeout): the desktop's own timeout, no actions to answer.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QStringLiteral("Quarvel") << 0u << QStringLiteral("io.github.quarvel.Quarvel")
       << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
       << QVariantMap() << -1;
  bus.call(call, QDBus::NoBlock);
}

}  // namespace quarvel
