# Run by cpack on the staged tree before it is packed: for the Debian
# package, compresses the manual page and adds the Debian copyright file and
# changelog, made from LICENSE and CHANGELOG.md. Every file is compressed
# with gzip -9n, which stores no name and no time, so the package is the
# same on every build. Other generators get the tree as installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_RANDOM_WALK_NO_PACKAGE)
  message(FATAL_ERROR "No Debian package: ${CPACK_RANDOM_WALK_NO_PACKAGE}.")
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc_dir "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(maintainer "${CPACK_PACKAGE_CONTACT}")
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(dir_mode ${file_mode} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

function(gzip_in_place file)
  execute_process(COMMAND gzip -9n -f "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${file}.gz" PERMISSIONS ${file_mode})
endfunction()

file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  gzip_in_place("${page}")
endforeach()

file(MAKE_DIRECTORY "${doc_dir}")
file(CHMOD "${doc_dir}" PERMISSIONS ${dir_mode})

# debian/copyright in the machine-readable format. Debian calls the MIT
# license Expat; its text is LICENSE's from "Permission" on, each line
# indented by one blank and each empty line written as " .".
file(READ "${CPACK_RANDOM_WALK_LICENSE_FILE}" license)
string(FIND "${license}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${license}" ${terms_start} -1 terms)
string(STRIP "${terms}" terms)
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n" "\n " terms " ${terms}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(holder "${CMAKE_MATCH_1}")
file(
  WRITE "${doc_dir}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: random_walk_1d\n"
  "Upstream-Contact: ${maintainer}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  "${terms}\n")
file(CHMOD "${doc_dir}/copyright" PERMISSIONS ${file_mode})

# The changelog in Debian's format, one entry for each "## VERSION - DATE"
# section of CHANGELOG.md: its "- " items become "  * " items, and their
# indented lines follow them.
# The changelog's date line, as date -R prints it.
function(debian_date iso_date out)
  execute_process(
    COMMAND date -u -R -d "${iso_date}"
    OUTPUT_VARIABLE date
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out}
      "${date}"
      PARENT_SCOPE)
endfunction()

file(STRINGS "${CPACK_RANDOM_WALK_CHANGELOG_FILE}" lines)
set(changelog "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - ([0-9-]+)$")
    string(APPEND changelog "${trailer}")
    debian_date("${CMAKE_MATCH_2}" date)
    string(APPEND changelog "${CPACK_PACKAGE_NAME} (${CMAKE_MATCH_1}) "
           "unstable; urgency=medium\n\n")
    set(trailer "\n -- ${maintainer}  ${date}\n\n")
  elseif(trailer AND line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(trailer AND line MATCHES "^  (.*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
string(APPEND changelog "${trailer}")
string(STRIP "${changelog}" changelog)
file(WRITE "${doc_dir}/changelog" "${changelog}\n")
gzip_in_place("${doc_dir}/changelog")
