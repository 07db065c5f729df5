orvane_gui_test(test_launcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_launcher.cpp LABELS process)
add_dependencies(test_launcher orvane)
# The window watching its workers as real processes, and two windows on one
# machine.
orvane_gui_test(test_worker_watch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_worker_watch.cpp LABELS process)
add_dependencies(test_worker_watch orvane)
