# Build settings shared by every directory.

# Flags for the module's own sources: freestanding on both builds.
add_library(tarnel_module_flags INTERFACE)
target_include_directories(tarnel_module_flags INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_compile_options(tarnel_module_flags INTERFACE
  -Wall -Wextra -Werror -fno-exceptions -fno-rtti -fno-threadsafe-statics
  # Assertions name their source relative to the tree, so the image does not depend on where it was built.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  $<$<BOOL:${TARNEL_FIRMWARE}>:-ffreestanding -ffunction-sections -fdata-sections -fshort-wchar -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fno-builtin -gcodeview -g>)
if(TARNEL_FIRMWARE)
  # Flash is what the image costs: optimise for size across the whole module. -flto lets lld-link
  # inline and drop across units; -fno-jump-tables because a switch's table in .rdata plus its
  # relocations is larger here than the compares it replaces.
  target_compile_options(tarnel_module_flags INTERFACE -Oz -flto -fno-jump-tables)
  target_compile_definitions(tarnel_module_flags INTERFACE TARNEL_FIRMWARE=1)
else()
  target_compile_definitions(tarnel_module_flags INTERFACE TARNEL_HOST=1)
endif()

# Every module source (libraries, driver, entry lists) goes into this one target; the firmware
# build links it into TarnelDxe.efi, the host build links it into tests and tools.
if(TARNEL_FIRMWARE)
  add_library(TarnelModule OBJECT)
else()
  add_library(TarnelModule STATIC)
endif()
target_link_libraries(TarnelModule PUBLIC tarnel_module_flags)

# Flags for host-only code (emulator, tests, tools), which may use the standard library.
add_library(tarnel_host_flags INTERFACE)
target_include_directories(tarnel_host_flags INTERFACE ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR})
target_compile_options(tarnel_host_flags INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(tarnel_host_flags INTERFACE TARNEL_HOST=1)

# The directories of the module: each adds its sources to TarnelModule.
function(tarnel_add_dirs)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
