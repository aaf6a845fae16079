# Sanitizer and fuzzing builds. The flags apply to every target of the build,
# so the library, the programs and the tests all run instrumented.
#
#   TESSARY_SANITIZE=address  AddressSanitizer and UndefinedBehaviorSanitizer
#   TESSARY_SANITIZE=thread   ThreadSanitizer
#   TESSARY_FUZZ=ON           libFuzzer targets in fuzz/ (clang only); every
#                             target gets coverage instrumentation, and
#                             TESSARY_SANITIZE=address is implied unless set
set(TESSARY_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE TESSARY_SANITIZE PROPERTY STRINGS "" address thread)
option(TESSARY_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(TESSARY_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TESSARY_FUZZ needs clang (libFuzzer): configure with "
                            "-DCMAKE_CXX_COMPILER=clang++")
    endif()
    if(TESSARY_SANITIZE STREQUAL "")
        set(TESSARY_SANITIZE address CACHE STRING "" FORCE)
    endif()
    # The targets link libFuzzer's main themselves; everything else only
    # records coverage.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TESSARY_SANITIZE STREQUAL "address")
    # Undefined behaviour stops the program like a memory error does, so that
    # a test or a fuzz target fails on it instead of printing and going on.
    set(TESSARY_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(TESSARY_SANITIZE STREQUAL "thread")
    set(TESSARY_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT TESSARY_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TESSARY_SANITIZE must be empty, address or thread, not ${TESSARY_SANITIZE}")
endif()

if(TESSARY_SANITIZER_FLAGS)
    add_compile_options(${TESSARY_SANITIZER_FLAGS} -fno-omit-frame-pointer)
    add_link_options(${TESSARY_SANITIZER_FLAGS})
endif()

# The run-time options every test of a sanitizer build gets (appended to its
# ENVIRONMENT). Each finding aborts the process, so that no test can pass over
# it, not even one that expects a program to exit with some status. clang links
# the AddressSanitizer runtime into each executable, so a test run under a
# wrapper that preloads a library (umockdev-wrapper) needs no
# verify_asan_link_order=0; with a shared runtime (GCC's) it would.
if(TESSARY_SANITIZE STREQUAL "address")
    set(TESSARY_SANITIZER_ENVIRONMENT
        "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:check_initialization_order=1"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1")
elseif(TESSARY_SANITIZE STREQUAL "thread")
    set(TESSARY_SANITIZER_ENVIRONMENT
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp:second_deadlock_stack=1")
endif()
