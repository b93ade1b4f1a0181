# Adds the listed folders (paths relative to the calling CMakeLists.txt), in the order given, and
# stops the configuration when a folder matching one of the PATTERNS holds a CMakeLists.txt but is
# not listed: a new library, test or fuzz folder is added to its list, never left out unseen.
function(bmpdpi_add_folders)
    cmake_parse_arguments(ARG "" "" "FOLDERS;PATTERNS" ${ARGN})
    set(found)
    foreach(pattern ${ARG_PATTERNS})
        file(GLOB matches RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
             ${CMAKE_CURRENT_SOURCE_DIR}/${pattern}/CMakeLists.txt)
        list(APPEND found ${matches})
    endforeach()
    foreach(file ${found})
        get_filename_component(folder ${file} DIRECTORY)
        if(NOT folder IN_LIST ARG_FOLDERS)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has a CMakeLists.txt but "
                                "is not in the folder list of ${CMAKE_CURRENT_LIST_FILE}.")
        endif()
    endforeach()
    foreach(folder ${ARG_FOLDERS})
        add_subdirectory(${folder})
    endforeach()
endfunction()
