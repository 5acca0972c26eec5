# Sourced by scripts/build-windows: makes the deployment folder of the Windows programs and checks
# it. korvo_deploy FOLDER SEARCH_DIR...: FOLDER holds the installed programs; the Qt plugins they
# load are added, then every DLL that a program or a DLL in the folder imports is copied in from the
# search folders (Qt, the other libraries, the MinGW runtime), until nothing more is needed. An
# import found in none of them must be part of Windows itself (Wine's own copy of it is the list):
# anything else fails the build, so that the folder runs on a computer that has nothing else.

KORVO_WINE_SYSTEM_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

korvo_dll_imports() { # the DLL names a program or DLL imports, one a line, in lower case
  x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }'
}

korvo_find_dll() { # DLL SEARCH_DIR...: the first copy of the DLL in the search folders
  local dll=$1 dir found
  shift
  for dir in "$@"; do
    found=$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit 2>/dev/null)
    [ -n "$found" ] && { echo "$found"; return 0; }
  done
  return 1
}

korvo_deploy_plugins() { # FOLDER QT_PREFIX: the platform plugin, the style and the SQLite driver
  local folder=$1 qt=$2 plugin
  for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll sqldrivers/qsqlite.dll; do
    mkdir -p "$folder/$(dirname "$plugin")"
    cp "$qt/plugins/$plugin" "$folder/$plugin"
  done
}

korvo_deploy() {
  local folder=$1 changed=1 file dll found
  shift
  while [ $changed = 1 ]; do
    changed=0
    while IFS= read -r file; do
      for dll in $(korvo_dll_imports "$file"); do
        [ -n "$(find "$folder" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
        if found=$(korvo_find_dll "$dll" "$@"); then
          cp "$found" "$folder/"
          changed=1
        fi
      done
    done < <(find "$folder" -iname '*.exe' -o -iname '*.dll')
  done
}

# korvo_check_deployment FOLDER: every import of every program and DLL in the folder is in the
# folder itself or part of Windows; prints what is missing from where and fails then.
korvo_check_deployment() {
  local folder=$1 file dll missing=0
  while IFS= read -r file; do
    for dll in $(korvo_dll_imports "$file"); do
      [ -n "$(find "$folder" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
      [ -n "$(find "$KORVO_WINE_SYSTEM_DLLS" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
      case "$dll" in api-ms-win-*|ext-ms-win-*) continue ;; esac # Windows' own API sets
      echo "build-windows: ${file#"$folder"/} needs $dll, which is not in the folder" >&2
      missing=1
    done
  done < <(find "$folder" -iname '*.exe' -o -iname '*.dll')
  return $missing
}
