# The API keys (where they come from, the key file's rewrite), their page
# with the public-IP banner, and the diagnostics export.
orvane_gui_test(test_keys SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_api_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_keys_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_diagnostics_export.cpp)

# The real key store, each case in a private session bus (and keyring) that
# the test starts itself.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
orvane_gui_test(test_key_store_real SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_key_store_real.cpp
  LIBS Qt6::DBus LABELS keystore)
