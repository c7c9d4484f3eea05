# Where an installation puts things, under any prefix.
#
# On a multiarch system (Debian and its derivatives) libraries belong in
# lib/<triplet>, under /usr/local as under the package's /usr: the loader,
# pkg-config and find_package look there in both. GNUInstallDirs picks that
# only for the prefix /usr, so the choice is made here, before it. A build
# tree configured before this took GNUInstallDirs' "lib", which is recognised
# by its help text and replaced; a directory given on the command line stays.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  get_property(tavik_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR
     OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND tavik_libdir_help STREQUAL "Object code libraries (lib)"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE} on this multiarch system)" FORCE)
  endif()
endif()
include(GNUInstallDirs)

# The ExtIO plug-in is loaded by path (tavik-rx looks for it here), never
# linked, so it lies in a directory of the project's own, as other programs'
# plug-ins do, not beside the shared libraries.
set(TAVIK_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/tavik)
set(TAVIK_PLUGIN_INSTALL_FULL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/tavik)

# The Debian package that holds tavik-rx and the plug-in: its documentation
# directory holds the copyright file tavik-rx --version names.
set(TAVIK_TOOLS_PACKAGE tavik)
