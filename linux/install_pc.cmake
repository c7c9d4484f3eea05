# Run at install time (linux/CMakeLists.txt): writes tavik.pc for the prefix
# being installed to, the package's /usr as well as a `cmake --install
# --prefix DIR`. Its directories are absolute, so pkg-config drops the
# system's own (-I/usr/include, -L/usr/lib/<triplet>) from what it prints;
# --define-variable=prefix=... still moves an unpacked tree.
# In: tavik_pc_template, tavik_pc_libdir, tavik_pc_includedir (relative to
# the prefix or absolute), PROJECT_VERSION.
# Run from cmake_install.cmake, which sets no policies: kind STREQUAL
# "libdir" compares the words, not the variable libdir set below.
cmake_policy(SET CMP0054 NEW)
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  if(IS_ABSOLUTE "${tavik_pc_${kind}}")
    set(${kind} "${tavik_pc_${kind}}")
  elseif(kind STREQUAL "libdir")
    set(${kind} "\${exec_prefix}/${tavik_pc_${kind}}")
  else()
    set(${kind} "\${prefix}/${tavik_pc_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${tavik_pc_libdir}")
  set(pc_file "${tavik_pc_libdir}/pkgconfig/tavik.pc")
else()
  set(pc_file "${CMAKE_INSTALL_PREFIX}/${tavik_pc_libdir}/pkgconfig/tavik.pc")
endif()
message(STATUS "Installing: $ENV{DESTDIR}${pc_file}")
configure_file("${tavik_pc_template}" "$ENV{DESTDIR}${pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_file}")
