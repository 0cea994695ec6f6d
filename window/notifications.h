// SPDX-License-Identifier: MIT
// Tells the user, through the desktop's notification service, that a long job has ended:
// whoever turned to other work meanwhile sees it wherever they are.
#pragma once

#include <QDBusConnection>
#include <functional>
#include <string>

namespace quarvel {

// Sends one notification on `bus` (the session bus unless a test names another) without
// waiting for an answer; a desktop without the service simply shows nothing. With `open`,
// it offers "Open folder", and `open` runs if the user takes it while this process lives.
void Notify(const std::string& summary, const std::string& body, std::function<void()> open = {},
            QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace quarvel
