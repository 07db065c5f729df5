orvane_gui_test(test_settings_page
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_page.cpp ${CMAKE_CURRENT_LIST_DIR}/test_settings_rules.cpp
  LIBS orvane_fake_exchange)
