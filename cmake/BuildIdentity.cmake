# Writes the build identity that keys the disk geometry cache: the project version, `git describe
# --always --dirty` (a dirty tree adds a digest of its diff) and the versions of the Debian packages
# the program links. Run on every build; the output file changes only when the text does, so an
# unchanged tree recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -DPACKAGES="a;b" -P BuildIdentity.cmake
set(identity "ostrel ${VERSION}\n")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(APPEND identity "git ${describe}\n")
    if(describe MATCHES "-dirty$")
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} diff HEAD OUTPUT_VARIABLE diff ERROR_QUIET)
      string(SHA256 diff_digest "${diff}")
      string(APPEND identity "diff ${diff_digest}\n")
    endif()
  else()
    string(APPEND identity "git unknown\n")
  endif()
endif()
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
  foreach(pkg IN LISTS PACKAGES)
    execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} ${pkg}
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(version "none")
    endif()
    string(APPEND identity "${pkg} ${version}\n")
  endforeach()
endif()
# A raw string literal; the delimiter never occurs in the identity.
set(content "// Generated on every build; do not edit.\n#include <string_view>\nnamespace ostrel::geometry_stream {\nstd::string_view build_identity() {\n  return R\"ostrel_identity(${identity})ostrel_identity\";\n}\n}  // namespace ostrel::geometry_stream\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
