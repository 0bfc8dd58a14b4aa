# The firmware service (target tervane_firmware_service): the device monitor,
# the upgrade run and their events. It needs the catalog; the programs and
# tests that link it also link tervane_kvt_binding (the embedded libraries).
if(NOT TARGET tervane_catalog)
  message(STATUS "No catalog: tervane_firmware_service is not built")
  return()
endif()
include(TervaneThirdParty)

add_library(tervane_firmware_service STATIC
            ${CMAKE_CURRENT_LIST_DIR}/chip_trace.cpp
            ${CMAKE_CURRENT_LIST_DIR}/events.cpp
            ${CMAKE_CURRENT_LIST_DIR}/history.cpp
            ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
            ${CMAKE_CURRENT_LIST_DIR}/simulation.cpp
            ${CMAKE_CURRENT_LIST_DIR}/upgrade.cpp)
target_include_directories(tervane_firmware_service PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tervane_firmware_service
                      PUBLIC tervane_catalog tervane_kvt_loader tervane_shell tervane_logger
                      PRIVATE tervane_device_access tervane_power)
target_link_libraries(tervane_firmware_service PUBLIC tervane_json PRIVATE tervane_common)
target_compile_definitions(tervane_firmware_service PRIVATE TERVANE_VERSION="${PROJECT_VERSION}")
