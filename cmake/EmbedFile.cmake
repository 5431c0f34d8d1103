# cmake -DINPUT=<file> -DOUTPUT=<.cpp> -P EmbedFile.cmake: the file's bytes as
# std::string_view ops::OpenApiDocument(). Hex bytes, so that no content can end a literal.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Breaks the one long line every 16 bytes to keep compilers and editors comfortable.
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")
set(text "#include \"ops/embedded.h\"\n\nnamespace ops {\nnamespace {\n")
string(APPEND text "const char kDocument[${size} + 1] = {\n${bytes}'\\0'};\n}  // namespace\n\n")
string(APPEND text "std::string_view OpenApiDocument() { return {kDocument, ${size}}; }\n\n")
string(APPEND text "}  // namespace ops\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
