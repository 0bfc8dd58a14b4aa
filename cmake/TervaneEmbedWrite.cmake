# Writes the source of one embedded file (see TervaneEmbed.cmake).
# Arguments: SYMBOL, INPUT (absolute path), OUTPUT.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "Cannot embed ${INPUT}: no such file")
endif()
# The digest makes the source change whenever the file does, so the object is
# rebuilt even where only content, not time stamps, decides.
file(MD5 "${INPUT}" digest)
file(SIZE "${INPUT}" size)
string(REPLACE "\\" "\\\\" path "${INPUT}")
string(REPLACE "\"" "\\\"" path "${path}")
file(WRITE "${OUTPUT}" "\
// Generated from ${INPUT} (${size} bytes, MD5 ${digest}). Do not edit.
#define TERVANE_EMBED_STR2(x) #x
#define TERVANE_EMBED_STR(x) TERVANE_EMBED_STR2(x)
#define TERVANE_EMBED_SYM(name) TERVANE_EMBED_STR(__USER_LABEL_PREFIX__) #name
#if defined(_WIN32)
#define TERVANE_EMBED_SECTION \".section .rdata,\\\"dr\\\"\\n\"
#else
#define TERVANE_EMBED_SECTION \".section .rodata\\n\"
#endif
__asm__(TERVANE_EMBED_SECTION
        \".balign 16\\n\"
        \".globl \" TERVANE_EMBED_SYM(${SYMBOL}) \"\\n\"
        TERVANE_EMBED_SYM(${SYMBOL}) \":\\n\"
        \".incbin \\\"${path}\\\"\\n\"
        \".globl \" TERVANE_EMBED_SYM(${SYMBOL}_end) \"\\n\"
        TERVANE_EMBED_SYM(${SYMBOL}_end) \":\\n\"
        \".byte 0\\n\"
        \".text\\n\");
")
