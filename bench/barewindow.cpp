// SPDX-License-Identifier: MIT
// The floor for the window's start: a bare Qt Widgets window of the same size and title,
// with nothing in it, started and shown the plainest way Qt offers.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Quarvel"));
  window.setFixedSize(300, 200);
  window.show();
  return QApplication::exec();
}
