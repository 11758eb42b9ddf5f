# cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -DNAMESPACE=ns -P embed_text.cmake
# Writes a C++ source defining `const char NAME[]` in NAMESPACE, holding IN's text.
file(READ ${IN} text)
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nnamespace ${NAMESPACE} {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"tv_embed(")
file(APPEND ${OUT} "${text}")
file(APPEND ${OUT} ")tv_embed\";\n}  // namespace ${NAMESPACE}\n")
