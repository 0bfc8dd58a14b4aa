cmake_minimum_required(VERSION 3.25)
# cmake -DFILES=<file>[|<file>...] -DOBJDUMP=<objdump> -DFORMAT=<pei-i386|pei-x86-64>
#       -DMAGIC=<010b|020b> -P check_pe.cmake
# Fails unless every file is a PE image of the target's machine type: PE32
# (magic 010b) for 32-bit x86, PE32+ (020b) for x86-64.
string(REPLACE "|" ";" files "${FILES}")
set(bad "")
foreach(file IN LISTS files)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "file format ${FORMAT}" OR NOT dump MATCHES "Magic[ \t]+${MAGIC}")
    list(APPEND bad ${file})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "not ${FORMAT} images (magic ${MAGIC}): ${bad}")
endif()
list(LENGTH files count)
message(STATUS "${count} files are ${FORMAT} images")
