# Warnings as errors is for the builds of people working on the code (the presets and CI turn it
# on); a packager's plain build with another compiler version must not stop at a new warning.
option(BMPDPI_WARNINGS_AS_ERRORS "Stop the build at any compiler warning" OFF)

function(bmpdpi_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor)
    if(BMPDPI_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
