# Turns the binary file IN into a C++ source OUT that defines the embedded song bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from the song source at build time; do not edit.\n#include \"data/song_module.h\"\n\nnamespace q7 {\nconst unsigned char kSongModule[] = {\n${body}\n};\nconst unsigned kSongModuleSize = ${size};\n}  // namespace q7\n")
