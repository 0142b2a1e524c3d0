# Build-time step: writes the TTF files (Lato Regular and Bold, DejaVu Sans Mono) as byte arrays
# into one C++ source file. Called with -DOUT=<file.cpp> -DREGULAR=<ttf> -DBOLD=<ttf> -DMONO=<ttf>.
function(embed var file out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR bytes "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
  set(${out} "extern const unsigned char ${var}[];\nextern const std::size_t ${var}_size;\nalignas(16) const unsigned char ${var}[${bytes}] = {\n${body}\n};\nconst std::size_t ${var}_size = ${bytes};\n" PARENT_SCOPE)
endfunction()

embed(lato_regular ${REGULAR} regular)
embed(lato_bold ${BOLD} bold)
embed(dejavu_sans_mono ${MONO} mono)
file(WRITE ${OUT}.tmp "// Generated at build time from the fonts-lato and fonts-dejavu-core packages; do not edit.\n"
  "#include <cstddef>\n\nnamespace app::toolkit::embedded {\n${regular}${bold}${mono}}\n")
file(RENAME ${OUT}.tmp ${OUT})
