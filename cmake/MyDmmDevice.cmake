# The supply's USB ids as text ("0483:5740"), for scripts, the simulator's command lines and tests
# that cannot include device/PsuLine.h. Read from that header, so that the ids are written once.
file(STRINGS ${PROJECT_SOURCE_DIR}/device/PsuLine.h _mydmm_usb_lines
     REGEX "constexpr quint16 usb(Vendor|Product)Id = 0x[0-9A-Fa-f]+;")
foreach(_line ${_mydmm_usb_lines})
    if(_line MATCHES "usb(Vendor|Product)Id = 0x([0-9A-Fa-f]+);")
        string(TOLOWER "${CMAKE_MATCH_2}" _mydmm_usb_${CMAKE_MATCH_1})
    endif()
endforeach()
if(NOT _mydmm_usb_Vendor OR NOT _mydmm_usb_Product)
    message(FATAL_ERROR "device/PsuLine.h: usbVendorId or usbProductId not found")
endif()
# Cached so that scripts read it from CMakeCache.txt; internal, since the header decides it.
set(MYDMM_USB_ID "${_mydmm_usb_Vendor}:${_mydmm_usb_Product}" CACHE INTERNAL
    "USB ids of the supply's virtual COM port, VID:PID in hexadecimal")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/device/PsuLine.h)
