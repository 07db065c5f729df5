# Reference prices and headlines; the data, application settings and help
# pages; the appearances.
orvane_test(test_news_feed SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_news_feed.cpp LIBS orvane_control_panel
  LABELS window)
orvane_gui_test(test_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pages.cpp
  LIBS orvane_fake_exchange)
