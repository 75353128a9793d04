# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P embed_bytes.cmake
# Writes a C++ file defining the bytes of INPUT as `extern "C" const unsigned char NAME[]` and their count as
# `const unsigned long NAME_size`, so that a program can carry a file it needs (a compiled eBPF
# object) without looking for it at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "/* Generated from ${INPUT} by embed_bytes.cmake. */\n"
  "extern \"C\" {\n"
  "alignas(8) extern const unsigned char ${NAME}[] = {\n${bytes}};\n"
  "extern const unsigned long ${NAME}_size = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
