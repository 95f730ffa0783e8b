# Batched compilation: the C++ sources of a target are compiled a batch at a
# time, each batch one compilation that includes its sources in turn. The
# Qt, GoogleTest and standard headers and the templates they instantiate are
# then parsed and compiled once per batch instead of once per source, which
# takes a sanitized tree's build to about three fifths of its time.
#
# CMake's own unity build writes the sources' absolute paths into its batch
# files, which would tie every object to the folder of its clone and defeat
# the shared compiler cache; the batches written here name each source
# relative to the source folder, which every target has on its include path.
#
# Sources named in cmake/unity-apart.txt are compiled on their own: they
# define a helper of the same name as another source of their batch (two
# anonymous namespaces become one in a batch). ZK_UNITY_BATCH=0 compiles every
# source on its own, as a tree for editing one file at a time may prefer.
set(ZK_UNITY_BATCH 8 CACHE STRING "C++ sources compiled together (0 or 1: each on its own)")

file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt" zk_unity_apart REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt")

# The C++ sources of <target> that can join a batch, in the target's order.
function(zk_unity_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
    # Generated sources stay apart: a fresh tree is configured before they
    # exist, and batching them in a tree configured again later made its
    # objects and programs differ from a fresh clone's of the same sources,
    # so the two could not share the compiler cache or the test listings.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    if(NOT inside OR generated OR NOT EXISTS "${path}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    if(relative IN_LIST zk_unity_apart OR "${dir}|${relative}" IN_LIST ZK_UNITY_SHARED)
      continue()
    endif()
    list(APPEND result "${relative}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(zk_unity target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    return()
  endif()
  zk_unity_sources(${target} sources)
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  get_target_property(binary ${target} BINARY_DIR)
  set(batch 0)
  set(content)
  set(members)
  set(index 0)
  foreach(relative IN LISTS sources)
    string(APPEND content "#include \"${relative}\"\n")
    list(APPEND members "${PROJECT_SOURCE_DIR}/${relative}")
    math(EXPR index "${index} + 1")
    list(LENGTH members size)
    if(size EQUAL ZK_UNITY_BATCH OR index EQUAL count)
      if(size GREATER 1)
        set(file "${binary}/${target}_batches/batch_${batch}.cpp")
        file(CONFIGURE OUTPUT "${file}" CONTENT "${content}")
        target_sources(${target} PRIVATE "${file}")
        # A class of one source that holds a type of that source's anonymous
        # namespace draws GCC's warning for a header's class: not so here, as
        # the batch is the sources' only compilation.
        set_source_files_properties("${file}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_AUTOGEN ON
          COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
        set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
        math(EXPR batch "${batch} + 1")
      endif()
      set(content)
      set(members)
    endif()
  endforeach()
  if(batch GREATER 0)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# The targets defined in <dir> and the folders below it.
function(zk_unity_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    zk_unity_targets("${folder}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Called once every folder is read. A source that two targets of one folder
# compile stays on its own: whether a source is compiled is a property of the
# folder, not of the target.
function(zk_unity_all)
  if(NOT ZK_UNITY_BATCH GREATER 1)
    return()
  endif()
  zk_unity_targets("${PROJECT_SOURCE_DIR}" targets)
  set(ZK_UNITY_SHARED)
  set(seen)
  foreach(target IN LISTS targets)
    zk_unity_sources(${target} sources)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(relative IN LISTS sources)
      if("${dir}|${relative}" IN_LIST seen)
        list(APPEND ZK_UNITY_SHARED "${dir}|${relative}")
      endif()
      list(APPEND seen "${dir}|${relative}")
    endforeach()
  endforeach()
  foreach(target IN LISTS targets)
    zk_unity(${target})
  endforeach()
endfunction()
