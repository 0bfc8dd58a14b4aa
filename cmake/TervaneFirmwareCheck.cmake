# Checks a folder of release firmware images before it is built into the
# program: eleven files named by chip id (03b0.bin, ...), each with the size
# the catalog expects, its chip id in its first four bytes (little-endian)
# and, in its last 16 bytes, the MD5 digest of everything before them.
#
# As a module: tervane_check_firmware_dir(<dir>) stops the configure with a
# message naming the first bad file.
# As a script: cmake -DDIR=<dir> -P TervaneFirmwareCheck.cmake (used by tests).

# chip id (4 lower-case hex digits) and size in bytes, in catalog order.
set(TERVANE_FIRMWARE_IMAGES
    03b0 110080  0376 111104  0401 111104  0377 442128  0064 10368  03b8 50464
    0407 50464   01ef 42240   0378 104944  03a5 104944  037a 48400)
set(TERVANE_FIRMWARE_CHIP_IDS)
foreach(_i RANGE 0 20 2)
  list(GET TERVANE_FIRMWARE_IMAGES ${_i} _id)
  list(APPEND TERVANE_FIRMWARE_CHIP_IDS ${_id})
endforeach()

function(tervane_check_firmware_dir dir)
  # CMake cannot hash part of a file, so the digest of all bytes but the
  # trailer comes from coreutils (always present on our Linux build hosts).
  find_program(_tervane_head head REQUIRED)
  find_program(_tervane_md5sum md5sum REQUIRED)
  set(entries ${TERVANE_FIRMWARE_IMAGES})
  while(entries)
    list(POP_FRONT entries id expected)
    set(file "${dir}/${id}.bin")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Release firmware image ${file} is missing")
    endif()
    file(SIZE "${file}" size)
    if(NOT size EQUAL expected)
      message(FATAL_ERROR
              "Release firmware image ${file} has ${size} bytes; chip ${id} takes ${expected}")
    endif()
    # "03b0" is stored as b0 03 00 00.
    string(SUBSTRING ${id} 2 2 low)
    string(SUBSTRING ${id} 0 2 high)
    file(READ "${file}" head OFFSET 0 LIMIT 4 HEX)
    if(NOT head STREQUAL "${low}${high}0000")
      message(FATAL_ERROR
              "Release firmware image ${file} carries chip id bytes ${head}; expected ${low}${high}0000 (chip ${id})")
    endif()
    math(EXPR body "${size} - 16")
    file(READ "${file}" trailer OFFSET ${body} LIMIT 16 HEX)
    execute_process(COMMAND ${_tervane_head} -c ${body} "${file}"
                    COMMAND ${_tervane_md5sum}
                    OUTPUT_VARIABLE digest RESULT_VARIABLE result)
    string(SUBSTRING "${digest}" 0 32 digest)
    if(NOT result EQUAL 0 OR NOT digest STREQUAL trailer)
      message(FATAL_ERROR
              "Release firmware image ${file} has a bad MD5 trailer: ${trailer}, content digest ${digest}")
    endif()
  endwhile()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED DIR)
    message(FATAL_ERROR "usage: cmake -DDIR=<folder> -P TervaneFirmwareCheck.cmake")
  endif()
  tervane_check_firmware_dir("${DIR}")
  message(STATUS "Release firmware images in ${DIR} are valid")
endif()
