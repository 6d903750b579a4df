# Options every host target shares (tools, bench, tests, benchmark, fuzzing);
# the cross-compiled loader has its own flags (cmake/target.cmake).

# Warnings for our own C++; the SDK's C sources compiled into host targets are
# left as the SDK ships them. Designated initializers leave the other members
# at their defaults on purpose, which GCC 12 reports as missing initializers.
add_library(host_warnings INTERFACE)
target_compile_options(host_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror -Wno-missing-field-initializers>)

# SANITIZE=ON (scripts/test with SANITIZE=1): AddressSanitizer and
# UndefinedBehaviorSanitizer over all host code, the SDK's C included; an
# undefined-behaviour finding stops the program, so the test fails.
option(SANITIZE "Build the host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++'s own checks too (an empty optional read, an index out of range).
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  # The instrumentation makes GCC 12 see uninitialised reads inside libstdc++
  # (std::regex, std::function); the plain build keeps that warning an error.
  target_compile_options(host_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=maybe-uninitialized>)
  set(HOST_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
else()
  set(HOST_TEST_ENVIRONMENT "")
endif()

# Fails the configure step when a host executable or library does not link
# host_warnings (call at the end of the top-level list file).
function(check_host_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT "host_warnings" IN_LIST libs)
        message(FATAL_ERROR "host target ${t} (${dir}) does not link host_warnings: add it to its target_link_libraries")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    check_host_warnings(${s})
  endforeach()
endfunction()
