# Fails unless the module exports exactly the two plug-in entry points.
# Usage: cmake -DMODULE=<path> -P check_exports.cmake
execute_process(COMMAND nm -D --defined-only ${MODULE} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TDRBVWiu] [^\n]+" exported "${symbols}")
list(TRANSFORM exported REPLACE "^[0-9a-f]+ . " "")
list(SORT exported)
if(NOT exported STREQUAL "qt_plugin_instance;qt_plugin_query_metadata")
    message(FATAL_ERROR "unexpected exports: ${exported}")
endif()
