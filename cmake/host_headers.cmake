# Header-only libraries that the cross build takes from Debian's packages. They are copied into
# the build tree, so that the host's /usr/include never enters a Windows compile.
function(halvenor_host_header_library target source_path)
  get_filename_component(name "${source_path}" NAME)
  set(staging "${CMAKE_BINARY_DIR}/host-headers/${target}")
  if(NOT EXISTS "${source_path}")
    message(FATAL_ERROR "${source_path} is missing: run scripts/setup.sh")
  endif()
  file(COPY "${source_path}" DESTINATION "${staging}")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${staging}")
endfunction()
