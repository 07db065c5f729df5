// gtest main for the window's tests: one QApplication on the offscreen
// platform, the dark appearance the program starts with.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "control_panel/theme.hpp"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  orvane::control_panel::apply_appearance(app, "Dark");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
