// SPDX-License-Identifier: MIT
// The display side of the program, loaded on demand by the program's entry.
#include "window/gui.h"

#include <stdlib.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/translate.h"
#include "form/messages.h"
#include "generated/window_identity.h"
#include "window/desktopbus.h"
#include "window/mainwindow.h"
#include "window/notifications.h"
#include "window/progresswindow.h"
#include "window/qtdesktop.h"

namespace quarvel {
namespace {

// Serves later starts' requests when their sockets are ready, and only then: an idle
// window sleeps.
class RequestWatch {
 public:
  explicit RequestWatch(std::function<SocketWatch()> serve) : serve_(std::move(serve)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Serve(); });
    Serve();
  }
  ~RequestWatch() {
    for (auto& [socket, notifier] : notifiers_) notifier->setEnabled(false);
  }
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

 private:
  void Serve() {
    const SocketWatch watch = serve_();
    std::map<std::pair<int, bool>, std::unique_ptr<QSocketNotifier>> kept;
    for (const SocketWatch::Socket& socket : watch.sockets) {
      const std::pair key{socket.fd, socket.write};
      if (kept.contains(key)) continue;
      auto found = notifiers_.find(key);
      if (found != notifiers_.end()) {
        kept[key] = std::move(found->second);
        notifiers_.erase(found);
        continue;
      }
      auto notifier = std::make_unique<QSocketNotifier>(
          socket.fd, socket.write ? QSocketNotifier::Write : QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { Serve(); });
      kept[key] = std::move(notifier);
    }
    // A notifier may be the one whose signal runs this: it goes once the signal is done.
    for (auto& [socket, notifier] : notifiers_) {
      notifier->setEnabled(false);
      notifier.release()->deleteLater();
    }
    notifiers_ = std::move(kept);
    for (auto& [socket, notifier] : notifiers_) notifier->setEnabled(true);
    if (watch.wakeAfterMs >= 0) {
      timer_.start(static_cast<int>(std::min<int64_t>(watch.wakeAfterMs, 60000)));
    } else {
      timer_.stop();
    }
  }

  std::function<SocketWatch()> serve_;
  std::map<std::pair<int, bool>, std::unique_ptr<QSocketNotifier>> notifiers_;
  QTimer timer_;
};

bool IsHeadlessPlatform(const std::string& name) {
  return name.starts_with("offscreen") || name.starts_with("minimal");
}

// The platform variable as the program found it, to be put back once Qt has chosen: what
// the program starts later (the browser of the update link) must not inherit the list.
class PlatformVariable {
 public:
  PlatformVariable() {
    if (const char* value = ::getenv("QT_QPA_PLATFORM")) found_ = value;
  }
  void Restore() const {
    if (found_) {
      ::setenv("QT_QPA_PLATFORM", found_->c_str(), 1);
    } else {
      ::unsetenv("QT_QPA_PLATFORM");
    }
  }

 private:
  std::optional<std::string> found_;
};

// A display can be named and still be out of reach (an ssh login whose forwarding ended,
// sudo, cron). Qt then tries the platforms of the list in turn, so the last one, which
// needs no display, is what the program falls back to instead of Qt ending the process.
void PlatformsWithFallback() {
  const char* chosen = ::getenv("QT_QPA_PLATFORM");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  const std::string platforms = chosen && *chosen     ? chosen
                                : wayland && *wayland ? "wayland;xcb"
                                                      : "xcb";
  if (IsHeadlessPlatform(platforms)) return;
  ::setenv("QT_QPA_PLATFORM", (platforms + ";minimal").c_str(), 1);
}

// A script reads our "quarvel: " lines; Qt's notes about the session, or about a display
// it could not reach, would only be noise.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
}

// Calls back once, soon after the window first reaches the screen.
class AfterFirstExpose : public QObject {
 public:
  AfterFirstExpose(QWindow* window, std::function<void()> then) : then_(std::move(then)) {
    if (window) window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, then_);
    }
    return false;
  }

 private:
  std::function<void()> then_;
};

class QtGui : public Gui {
 public:
  QtGui() {
    const PlatformVariable found;
    PlatformsWithFallback();
    qInstallMessageHandler(QuietMessages);
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    // Names the desktop entry, and so the window's icon and app id on Wayland.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quarvel.Quarvel"));
    DesktopBuses buses;
    app_ = std::make_unique<QApplication>(argc_, argv_);
    found.Restore();
    hasDisplay_ = !IsHeadlessPlatform(QGuiApplication::platformName().toStdString());
    buses.ApplicationCreated(hasDisplay_);
    if (!hasDisplay_) return;
    qInstallMessageHandler(nullptr);
    // Qt takes text as UTF-8, whatever the locale's own character set.
    ::bind_textdomain_codeset(kTextDomain, "UTF-8");
    UseQtTranslations(qtTexts_);
  }

  bool HasDisplay() const override { return hasDisplay_; }
  Desktop& desktop() override { return desktop_; }

  void RunWindow(FormModel& model, std::function<SocketWatch()> serve) override {
    MainWindow window(model);
    desktop_.Owner = &window;
    model.RequestTermination = [] { QCoreApplication::exit(kStatusDone); };
    RequestWatch requests(std::move(serve));
    // A job's notification opens the folder it wrote in, through the desktop, if asked.
    window.OnNotify = [this](const std::string& summary, const std::string& body,
                             const std::string& folder) {
      std::function<void()> open;
      if (!folder.empty()) {
        const std::string url =
            QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(folder)))
                .toString(QUrl::FullyEncoded)
                .toStdString();
        open = [this, url] { desktop_.OpenUrl(url); };
      }
      quarvel::Notify(summary, body, std::move(open));
    };
    window.ShowStarted();
    // Set once the window is on the screen: reading the pictures and sending their pixels
    // would otherwise hold the window back.
    AfterFirstExpose iconLater(window.windowHandle(), [] { UseWindowIcon(); });
    app_->exec();
    desktop_.Owner = nullptr;
  }

  bool ShowProgress(const std::string& file, int percent, int64_t secondsLeft) override {
    if (!hasDisplay_) return false;
    UseWindowIcon();
    if (!progress_) progress_ = std::make_unique<ProgressWindow>();
    progress_->Update(file, percent, secondsLeft);
    QCoreApplication::processEvents();
    return progress_->Cancelled();
  }
  void HideProgress() override { progress_.reset(); }
  void Notify(const std::string& summary, const std::string& body) override {
    if (hasDisplay_) quarvel::Notify(summary, body);
  }

 private:
  // Qt sees no argument of ours: a file named like one of its options stays a file.
  int argc_ = 1;
  char name_[8] = "quarvel";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  bool hasDisplay_ = false;
  QTranslator qtTexts_;
  QtDesktop desktop_;
  std::unique_ptr<ProgressWindow> progress_;
};

}  // namespace
}  // namespace quarvel

// The module's only exported symbols; everything else in it is hidden.
extern "C" __attribute__((visibility("default"))) const char* QuarvelWindowIdentity() {
  return QUARVEL_WINDOW_IDENTITY;
}
extern "C" __attribute__((visibility("default"))) quarvel::Gui* QuarvelCreateGui() {
  return new quarvel::QtGui();
}
