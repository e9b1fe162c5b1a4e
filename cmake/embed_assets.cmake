# Writes a C++ source that compiles every file of a directory into the
# executable (with .incbin, so large files cost nothing at compile time) and a
# table from relative path to bytes and MIME type.
#   cmake -DASSET_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)

function(mime_of path out)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types
    ".html=text/html|charset=utf-8" ".js=text/javascript|charset=utf-8" ".mjs=text/javascript|charset=utf-8"
    ".css=text/css|charset=utf-8" ".json=application/json" ".svg=image/svg+xml" ".png=image/png"
    ".ico=image/x-icon" ".woff2=font/woff2" ".woff=font/woff" ".txt=text/plain|charset=utf-8"
    ".md=text/markdown|charset=utf-8" ".webp=image/webp" ".jpg=image/jpeg" ".map=application/json")
  set(result "application/octet-stream")
  foreach(t IN LISTS types)
    string(FIND "${t}" "=" eq)
    string(SUBSTRING "${t}" 0 ${eq} e)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${t}" ${start} -1 m)
    if(ext STREQUAL e)
      string(REPLACE "|" "; " result "${m}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(src "// Generated from the built page; do not edit.\n#include \"assets/assets.hpp\"\n\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  set(abs "${ASSET_DIR}/${f}")
  mime_of("${f}" mime)
  string(APPEND src
    "__asm__(\".section .rodata\\n.balign 16\\n.global norva_asset_${i}\\nnorva_asset_${i}:\\n"
    ".incbin \\\"${abs}\\\"\\n.global norva_asset_${i}_end\\nnorva_asset_${i}_end:\\n.byte 0\\n.previous\");\n"
    "extern \"C\" const char norva_asset_${i}[];\nextern \"C\" const char norva_asset_${i}_end[];\n")
  string(APPEND table "    {\"${f}\", \"${mime}\", norva_asset_${i}, norva_asset_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND src "\nnamespace norva::assets {\nnamespace {\nstruct Entry {\n  const char* path;\n  const char* mime;\n  const char* begin;\n  const char* end;\n};\nconst Entry kEntries[] = {\n${table}    {nullptr, nullptr, nullptr, nullptr},\n};\n}  // namespace\n\n")
string(APPEND src "std::optional<Asset> find(std::string_view path) {\n  for (const Entry* e = kEntries; e->path != nullptr; ++e) {\n    if (path == e->path) return Asset{std::string_view(e->begin, static_cast<size_t>(e->end - e->begin)), e->mime};\n  }\n  return std::nullopt;\n}\n\nsize_t count() { return sizeof kEntries / sizeof kEntries[0] - 1; }\n\n}  // namespace norva::assets\n")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL src)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${src}")
