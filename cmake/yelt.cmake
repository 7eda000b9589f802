# One static library per source folder, and one test program per test folder.

# yelt_library(<name> [DEPS targets...] [PRIVATE_DEPS targets...] [EXCLUDE sources...])
# Builds src/<folder of the caller>/*.cpp (but the EXCLUDE ones, which another library of the
# folder builds) into yelt_<name>; includes are rooted at src/.
function(yelt_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(ARG_EXCLUDE)
        list(REMOVE_ITEM sources ${ARG_EXCLUDE})
    endif()
    if(sources)
        add_library(yelt_${name} STATIC ${sources})
        target_include_directories(yelt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(yelt_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    else()
        add_library(yelt_${name} INTERFACE)
        target_include_directories(yelt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(yelt_${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()
