# Run by cmake --install: fills the installed folders into the man pages and installs them.
foreach(dir BINDIR DATADIR HELPERDIR MANDIR)
  if(IS_ABSOLUTE "${TW_${dir}}")
    set(TW_FULL_${dir} "${TW_${dir}}")
  else()
    set(TW_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${TW_${dir}}")
  endif()
endforeach()
set(TW_FULL_DATADIR "${TW_FULL_DATADIR}/tarnwatch")
# One folder for each destination, so installs into different places may run at once.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(TW_MAN_OUTPUT "${TW_MAN_OUTPUT}/${destination}")
configure_file("${TW_MAN_SOURCE}/tarnwatch.1.in" "${TW_MAN_OUTPUT}/tarnwatch.1" @ONLY)
configure_file("${TW_MAN_SOURCE}/tarnwatch-install.8.in" "${TW_MAN_OUTPUT}/tarnwatch-install.8"
               @ONLY)
# Compressed as Debian installs man pages (man reads them so everywhere); no name or time stamp
# in the gzip header, so that two builds give the same bytes.
foreach(page tarnwatch.1 tarnwatch-install.8)
  execute_process(COMMAND gzip -9nf "${TW_MAN_OUTPUT}/${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${status}")
  endif()
  string(REGEX REPLACE ".*\\." "" section "${page}")
  file(INSTALL DESTINATION "${TW_FULL_MANDIR}/man${section}" TYPE FILE
       FILES "${TW_MAN_OUTPUT}/${page}.gz")
endforeach()
