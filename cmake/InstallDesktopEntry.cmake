# Installs the desktop entries made at build time (in ${PORTICO_DESKTOP_FILES}/share/applications)
# with their Exec line naming the installed program, which is known only now: the prefix can be
# chosen at install time (`cmake --install build --prefix P`).
set(program "${CMAKE_INSTALL_PREFIX}/bin/portico")
# A program path with characters the Exec line reserves is quoted, with '"', '`', '$' and '\'
# escaped inside the quotes.
if(program MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
endif()
# The Exec value is a desktop-entry string, whose own escape character is the backslash.
string(REPLACE "\\" "\\\\" program "${program}")

set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
file(GLOB entries "${PORTICO_DESKTOP_FILES}/share/applications/*.desktop")
foreach(entry IN LISTS entries)
  get_filename_component(name "${entry}" NAME)
  file(READ "${entry}" text)
  string(REPLACE "@PORTICO_PROGRAM@" "${program}" text "${text}")
  message(STATUS "Installing: ${destination}/${name}")
  file(WRITE "${destination}/${name}" "${text}")
endforeach()

# The desktop finds which application handles a URL scheme through the folder's MIME cache, which
# package managers refresh after installing a desktop entry; an install into a staging folder
# (DESTDIR) leaves that to the package.
find_program(PORTICO_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(entries AND PORTICO_UPDATE_DESKTOP_DATABASE AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND "${PORTICO_UPDATE_DESKTOP_DATABASE}" -q "${destination}"
                  RESULT_VARIABLE updated)
  if(NOT updated EQUAL 0)
    message(WARNING "update-desktop-database ${destination} failed: ${updated}")
  endif()
endif()
