// SPDX-License-Identifier: MIT
// The floor for a window that shows any text at all: the bare window with one label in it.
// Its first text makes Qt read the font configuration and load a face, which the bare
// window, whose title the window manager draws, never does.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Quarvel"));
  window.setFixedSize(300, 200);
  QLabel label(QStringLiteral("File to split"), &window);
  window.show();
  return QApplication::exec();
}
