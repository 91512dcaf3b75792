# Build-time helpers: a faster linker and precompiled headers for the outside headers that
# nearly every test or window source includes (GoogleTest, Qt). Neither changes what is built.

option(TW_LLD "Link with lld when the compiler accepts it" ON)
option(TW_PCH "Precompile the GoogleTest and Qt headers (GCC, Debug builds)" ON)

# The tests link the same static libraries and their debug info into some fifty programs; lld
# links faster than the default linker.
if(TW_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TW_HAVE_LLD)
  if(TW_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# A header precompiled once per build is shared by every target with the same flags
# (REUSE_FROM). GCC falls back to the plain header when a target's flags do not fit the
# precompiled one, so a mismatch only costs time; -Winvalid-pch says when that happens. Clang
# rejects a mismatch as an error, and the clang build (fuzzing) builds few targets, so only
# GCC builds use them. GCC 12 also loses, through a precompiled header, that a standard
# header's code is a system header's when the optimizer warns about it after inlining (a false
# -Warray-bounds in std::string's copy at -O2), so optimized builds parse the headers instead.
if(TW_PCH AND (NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug"))
  set(TW_PCH OFF)
endif()

# True in ${out} when ${target} uses ${lib}'s compile flags: links it, or a library that passes
# it on.
function(_tw_links target lib out)
  set(seen)
  set(todo ${target})
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    if(t STREQUAL lib)
      set(found TRUE)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND t STREQUAL target)
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    # Generator expressions ($<LINK_ONLY:...> from private links) pass on no compile flags.
    foreach(d IN LISTS deps ideps)
      if(d AND NOT d MATCHES "^\\$<" AND NOT d MATCHES "-NOTFOUND$")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every C++ target below ${dir}, recursively.
function(_tw_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tw_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives the Qt Test programs the Qt module headers precompiled, and every target without Qt that
# uses GoogleTest the GoogleTest header. Call once, after every target exists.
function(tw_precompile_headers)
  if(NOT TW_PCH)
    return()
  endif()
  # Found here as well as where they are used, so that this folder sees their targets.
  if(TW_BUILD_GUI AND TW_BUILD_TESTS)
    find_package(Qt6 6.4 QUIET COMPONENTS Widgets Test)
  endif()
  if(TW_BUILD_TESTS)
    find_package(GTest QUIET)
  endif()
  set(hosts)
  if(TARGET Qt6::Widgets AND TARGET Qt6::Test)
    # Whole modules: <QtTest> pulls in all of QtCore and much of the other two anyway. QtTest
    # itself stays out: its macros take the path of each test's own folder.
    add_library(tw_pch_qt_widgets OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
    target_link_libraries(tw_pch_qt_widgets PRIVATE Qt6::Widgets)
    target_precompile_headers(tw_pch_qt_widgets PRIVATE <QtCore> <QtGui> <QtWidgets>)
    list(APPEND hosts tw_pch_qt_widgets)
  endif()
  if(TARGET GTest::gtest)
    add_library(tw_pch_gtest OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
    target_link_libraries(tw_pch_gtest PRIVATE GTest::gtest)
    target_precompile_headers(tw_pch_gtest PRIVATE <gtest/gtest.h> <string> <vector>
                              <filesystem> <fstream> <memory> <thread> <chrono> <atomic>)
    list(APPEND hosts tw_pch_gtest)
  endif()
  foreach(h IN LISTS hosts)
    target_compile_options(${h} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
  endforeach()

  _tw_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$"
       OR t IN_LIST hosts)
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reuse)
      continue()
    endif()
    set(host)
    # Only the Qt Test programs: a window source includes a few Qt headers, which cost less
    # to parse than the whole modules' precompiled header costs to load.
    if(TARGET tw_pch_qt_widgets)
      _tw_links(${t} Qt6::Test qttest)
      _tw_links(${t} Qt6::Widgets widgets)
      if(qttest AND widgets)
        set(host tw_pch_qt_widgets)
      endif()
    endif()
    if(NOT host AND TARGET tw_pch_gtest)
      _tw_links(${t} GTest::gtest gtest)
      # GoogleTest's header needs the same position-independence as where it was compiled.
      _tw_links(${t} Qt6::Core qt)
      if(gtest AND NOT qt)
        set(host tw_pch_gtest)
      endif()
    endif()
    if(host)
      target_precompile_headers(${t} REUSE_FROM ${host})
      target_compile_options(${t} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
      # The tests include their moc output themselves, so the generated file is empty: loading
      # the header would be its whole cost.
      get_target_property(automoc ${t} AUTOMOC)
      get_target_property(bin ${t} BINARY_DIR)
      if(automoc)
        set_source_files_properties(${bin}/${t}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${t}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endif()
  endforeach()
endfunction()
