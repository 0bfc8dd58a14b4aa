# The catalog with its eleven embedded firmware images (target tervane_catalog).
#
# By default the images are the development images that firmware/ generates
# at build time; a program built with them flashes only simulated devices.
# -DTERVANE_FIRMWARE_DIR=<folder> takes the vendor's release images instead
# (03b0.bin ... named by chip id); they are checked here, at configure time.
include(TervaneEmbed)
include(TervaneFirmwareCheck)

set(TERVANE_FIRMWARE_DIR "" CACHE PATH
    "Folder of the vendor's eleven release firmware images, named by chip id (03b0.bin, ...); empty: generated development images")

if(TERVANE_FIRMWARE_DIR)
  get_filename_component(_firmware_dir "${TERVANE_FIRMWARE_DIR}" ABSOLUTE)
  tervane_check_firmware_dir("${_firmware_dir}")
  set(_firmware_development 0)
  set(_firmware_depends)
  # A changed image re-runs the configure and so its check.
  foreach(_id IN LISTS TERVANE_FIRMWARE_CHIP_IDS)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_firmware_dir}/${_id}.bin)
  endforeach()
  message(STATUS "Firmware: release images from ${_firmware_dir}")
elseif(TARGET dev_firmware)
  set(_firmware_dir ${TERVANE_DEV_FIRMWARE_DIR})
  set(_firmware_development 1)
  set(_firmware_depends dev_firmware)
  message(STATUS "Firmware: development images (simulated devices only)")
else()
  message(STATUS "Firmware: no images (firmware/ is missing and TERVANE_FIRMWARE_DIR is empty); tervane_catalog is not built")
  return()
endif()

add_library(tervane_catalog STATIC ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp)
target_include_directories(tervane_catalog PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tervane_catalog PRIVATE
                           TERVANE_DEVELOPMENT_FIRMWARE=${_firmware_development})
foreach(_id IN LISTS TERVANE_FIRMWARE_CHIP_IDS)
  tervane_embed(tervane_catalog SYMBOL tervane_firmware_${_id}
                FILE ${_firmware_dir}/${_id}.bin DEPENDS ${_firmware_depends})
endforeach()
