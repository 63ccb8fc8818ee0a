# Writes a C++ source that holds files as constant byte arrays.
#   cmake -DOUTPUT=out.cpp -DHEADER=ui/web/web_resources.h -DNAMESPACE=web
#         -DFILES="name1=path1|name2=path2" -P embed_files.cmake
# Each name becomes `extern const EmbeddedFile name` with its bytes and size.
set(text "// Generated from the files named below; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(definitions "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(entry IN LISTS FILES)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "// ${path}\nconst unsigned char ${name}_bytes[] = {\n${bytes}0};\n")
  string(APPEND definitions "const EmbeddedFile ${name}{${name}_bytes, ${size}};\n")
endforeach()
string(APPEND text "}  // namespace\n\n${definitions}\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
