orvane_gui_test(test_launcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_launcher.cpp LABELS process)
add_dependencies(test_launcher orvane)
