# The dashboard, its live status, the ratio chart and the trade alert.
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
orvane_gui_test(test_dashboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dashboard.cpp
  LIBS orvane_fake_exchange Qt6::Multimedia)
