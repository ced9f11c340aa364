# Writes OUT: a header defining K4_SOURCE_DIGEST, the SHA-256 of every file
# in FILES (relative to ROOT, in sorted order, each named with its own
# SHA-256). A sprite set records it, so that a change of the renderer's
# source renders again what it drew; the header is rewritten only when the
# digest changes, so an unchanged tree rebuilds nothing.
string(REPLACE "|" ";" files "${FILES}")
list(SORT files)
set(listing "")
foreach(file IN LISTS files)
  file(SHA256 "${file}" one)
  file(RELATIVE_PATH name "${ROOT}" "${file}")
  string(APPEND listing "${name} ${one}\n")
endforeach()
string(SHA256 digest "${listing}")
set(text "#pragma once\n#define K4_SOURCE_DIGEST \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
