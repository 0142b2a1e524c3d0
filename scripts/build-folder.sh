# Sourced by the scripts that configure a build folder (scripts/test, demo, sanitize, fuzz).
#
# A CMake build folder keeps the absolute paths of its source tree and of itself, so a checkout
# copied or moved with its build folder (cp -a, mv) makes cmake refuse that folder. fresh_flag DIR
# prints --fresh, after saying why on standard error, when DIR holds a cache made for another
# source tree or another folder; configuring with it starts that folder's cache anew (what is
# built there is rebuilt as needed). It prints nothing for a folder of this tree, or none yet.
fresh_flag() {
    local dir=$1 cache=$1/CMakeCache.txt source folder
    [ -f "$cache" ] || return 0
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    folder=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    if [ -n "$source" ] && [ -n "$folder" ] && [ "$source" -ef . ] && [ "$folder" -ef "$dir" ]; then return 0; fi
    echo "== $dir was configured for the tree in ${source:-an unknown folder}, not this one ($(pwd)):" \
        "configuring it anew" >&2
    echo --fresh
}
