# Static checks, registered as CTest tests labelled "lint": clang-tidy over
# the program's sources (with .clang-tidy), clang-format over every C and C++
# file (with .clang-format), cppcheck over the program's sources, and
# pyflakes over every Python script.
find_program(CLANG_TIDY_EXECUTABLE NAMES clang-tidy REQUIRED)
find_program(CLANG_FORMAT_EXECUTABLE NAMES clang-format REQUIRED)
find_program(CPPCHECK_EXECUTABLE NAMES cppcheck REQUIRED)
find_program(PYFLAKES_EXECUTABLE NAMES pyflakes3 pyflakes REQUIRED)

if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "RANDOM_WALK_LINT needs CMAKE_EXPORT_COMPILE_COMMANDS")
endif()

file(GLOB program_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
file(
  GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp
  ${PROJECT_SOURCE_DIR}/bench/*.c ${PROJECT_SOURCE_DIR}/bench/*.cpp)

add_test(NAME lint.clang-tidy
         COMMAND ${CLANG_TIDY_EXECUTABLE} -p ${PROJECT_BINARY_DIR} --quiet
                 ${program_sources})
add_test(NAME lint.clang-format
         COMMAND ${CLANG_FORMAT_EXECUTABLE} --dry-run --Werror
                 ${formatted_sources})
add_test(
  NAME lint.cppcheck
  COMMAND
    ${CPPCHECK_EXECUTABLE} --enable=warning,performance,portability
    --error-exitcode=1 --inline-suppr --quiet --std=c++17 --language=c++
    -I ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src)
file(
  GLOB python_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/*.py ${PROJECT_SOURCE_DIR}/bench/*.py
  ${PROJECT_SOURCE_DIR}/doc/*.py ${PROJECT_SOURCE_DIR}/.ci/*.py
  ${PROJECT_SOURCE_DIR}/support/walk_support/*.py)
add_test(NAME lint.pyflakes COMMAND ${PYFLAKES_EXECUTABLE} ${python_sources})
set_tests_properties(lint.clang-tidy lint.clang-format lint.cppcheck
                     lint.pyflakes PROPERTIES LABELS lint)
