# Run by CTest (python/CMakeLists.txt): installs the client as a user would, into a fresh
# virtual environment that sees Debian's setuptools and pytest, without any package index, and
# runs its tests with that environment's interpreter, against the installed package.
#   cmake -DPYTHON=... -DSOURCE=.../python -DWORK=... -P run_installed.cmake
foreach(var PYTHON SOURCE WORK)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "run_installed.cmake: ${var} is not set")
    endif()
endforeach()

function(run)
    string(JOIN " " shown ${ARGN})
    message(STATUS "run: ${shown}")
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
    if(NOT rc STREQUAL "0")
        message(FATAL_ERROR "failed (${rc}): ${shown}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# pip builds in the folder it is given: a copy keeps the checkout clean and the presets apart.
file(COPY ${SOURCE}/ DESTINATION ${WORK}/python PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE
     PATTERN *.egg-info EXCLUDE PATTERN .mypy_cache EXCLUDE)

# Offline: an index that pip would need makes the installation fail rather than wait.
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
set(ENV{PIP_NO_INPUT} 1)
run(${PYTHON} -m venv --system-site-packages ${WORK}/venv)
run(${WORK}/venv/bin/pip install --no-build-isolation ./python)

set(ENV{MYDMM_TEST_INSTALLED} 1)
run(${WORK}/venv/bin/python -m pytest -q -p no:cacheprovider ${SOURCE}/tests)
