# The Windows dependencies that scripts/windows-deps.sh builds (Tcl/Tk DLLs with their script
# libraries, SQLite and libsodium as static libraries) must be in HALVENOR_WINDOWS_DEPS before
# anything looks for them: without this check the first symptom would be a find_package error
# that says nothing about where they come from.
function(halvenor_require_windows_deps)
  set(needed
    include/sqlite3.h
    lib/libsqlite3.a
    include/sodium.h
    lib/libsodium.a
    lib/tcl8.6/init.tcl
    lib/tk8.6/tk.tcl)
  set(missing "")
  foreach(file IN LISTS needed)
    if(NOT EXISTS "${HALVENOR_WINDOWS_DEPS}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  foreach(dll tcl86 tk86)
    file(GLOB found "${HALVENOR_WINDOWS_DEPS}/bin/${dll}*.dll")
    if(NOT found)
      list(APPEND missing "bin/${dll}*.dll")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR
      "The Windows dependencies are missing from HALVENOR_WINDOWS_DEPS=${HALVENOR_WINDOWS_DEPS} "
      "(no ${missing_text}). Build them with scripts/windows-deps.sh and configure again with "
      "the folder it prints last:\n"
      "  deps=$(bash scripts/windows-deps.sh | tail -n 1)\n"
      "  cmake --preset windows -DHALVENOR_WINDOWS_DEPS=\"$deps\"")
  endif()
endfunction()
