# Process control: starting and stopping the workers, the panic close against
# the fake exchange.
orvane_gui_test(test_process_control
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_process_control.cpp ${CMAKE_CURRENT_LIST_DIR}/test_process_rules.cpp
  LIBS orvane_fake_exchange)
