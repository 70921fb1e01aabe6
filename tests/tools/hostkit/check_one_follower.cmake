# Only the host kit's DriverSession (and the parts it is made of) follows the driver's signals:
# no file elsewhere under tools/ names the signal constants, connects by signature or connects to
# the instance or the device object through the plug-in host. A face that did would drift from
# the others again (its own link state, counts or staleness).
# Run as: cmake -DTOOLS=<tools folder> -P check_one_follower.cmake
file(GLOB_RECURSE sources "${TOOLS}/*.cpp" "${TOOLS}/*.h")
set(found "")
foreach(source ${sources})
    file(RELATIVE_PATH relative "${TOOLS}" "${source}")
    if(relative MATCHES "^hostkit/")
        continue()
    endif()
    file(STRINGS "${source}" lines REGEX "MyDmmSignals|SIGNAL\\(|connectInstance\\(|connectDevice\\(")
    foreach(line ${lines})
        string(STRIP "${line}" line)
        list(APPEND found "${relative}: ${line}")
    endforeach()
endforeach()
if(found)
    list(JOIN found "\n" text)
    message(FATAL_ERROR "driver signals followed outside tools/hostkit:\n${text}")
endif()
