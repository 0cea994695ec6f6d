// SPDX-License-Identifier: MIT
// Tells the user, through the desktop's notification service, that a long job has ended:
// whoever turned to other work meanwhile sees it wherever they are.
#pragma once

#include <QDBusConnection>
#include <string>

namespace quarvel {

// Sends one notification on `bus` (the session bus unless a test names another) without
// waiting for an answer; a desktop without the service simply shows nothing.
void Notify(const std::string& summary, const std::string& body,
            QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace quarvel
