# Embedding files into a program at build time, byte for byte.
#
# tervane_embed(<target> SYMBOL <name> FILE <path> [DEPENDS <target-or-file>...])
#
# Adds to <target> a generated source whose top-level assembler `.incbin`
# places the file's bytes in read-only data between the C symbols <name> and
# <name>_end. Declare them in C++ as
#     extern "C" const std::uint8_t <name>[];
#     extern "C" const std::uint8_t <name>_end[];
# FILE may be a generator expression (e.g. $<TARGET_FILE:KVTApp>). The source
# is regenerated, and so recompiled, whenever the file or a DEPENDS entry
# changes: a target given in DEPENDS makes the embedding re-run whenever that
# target is rebuilt. Works with g++ and with mingw-w64, whose 32-bit C symbols
# carry a leading underscore (taken from __USER_LABEL_PREFIX__).
set(_tervane_embed_script ${CMAKE_CURRENT_LIST_DIR}/TervaneEmbedWrite.cmake)

function(tervane_embed target)
  cmake_parse_arguments(E "" "SYMBOL;FILE" "DEPENDS" ${ARGN})
  if(NOT E_SYMBOL OR NOT E_FILE)
    message(FATAL_ERROR "tervane_embed: SYMBOL and FILE are required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${E_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${E_SYMBOL} -DINPUT=${E_FILE} -DOUTPUT=${out}
            -P ${_tervane_embed_script}
    DEPENDS ${E_FILE} ${E_DEPENDS} ${_tervane_embed_script}
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
