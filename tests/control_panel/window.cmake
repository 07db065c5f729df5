orvane_gui_test(test_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window.cpp)
