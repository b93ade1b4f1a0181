# Warnings as errors is for the builds of people working on the code (the presets and CI turn it
# on); a packager's plain build with another compiler version must not stop at a new warning.
option(BMPDPI_WARNINGS_AS_ERRORS "Stop the build at any compiler warning" OFF)

function(bmpdpi_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor)
    # GCC 12 at -O2 and above reports libstdc++'s own copy inside `"text" + std::string` as an
    # overlapping memcpy (GCC bug 105651, mended in GCC 13). The report points into the library
    # header, never at our code, so -Wrestrict stays on everywhere else and for other compilers.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(BMPDPI_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
