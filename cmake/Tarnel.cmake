# Build settings shared by every directory.

if(TARNEL_FIRMWARE)
  # Every target of the firmware build (driver, harness, any other image) compiles with general
  # registers only: firmware may hand over with the vector unit off, and nobody saves vector
  # registers across a notification.
  add_compile_options(-mgeneral-regs-only)
endif()

# Flags for the module's own sources: freestanding on both builds.
add_library(tarnel_module_flags INTERFACE)
target_include_directories(tarnel_module_flags INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_compile_options(tarnel_module_flags INTERFACE
  -Wall -Wextra -Werror -fno-exceptions -fno-rtti -fno-threadsafe-statics
  # Assertions name their source relative to the tree, so the image does not depend on where it was built.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  $<$<BOOL:${TARNEL_FIRMWARE}>:-ffreestanding -ffunction-sections -fdata-sections -fshort-wchar -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fno-builtin -gcodeview -g>)
# Flash is what the image costs: the firmware build optimises for size across the whole module.
# -flto lets the linker inline and drop across units; -fno-jump-tables because a switch's table
# in .rdata plus its relocations is larger here than the compares it replaces.
set(TARNEL_MODULE_OPTIMISATION -Oz -flto -fno-jump-tables)
# Options for the code generation that the link does: block placement moves blocks for fall-through
# speed and pays for it in jumps; left in their order, the blocks make both images about 130 bytes
# smaller.
set(TARNEL_MODULE_CODEGEN -disable-block-placement)
# The optimised host build (preset "optimised") compiles the module alike, so that start-up
# counts on the emulator are those of the code the firmware runs.
option(TARNEL_MODULE_OPTIMISED "host build: compile the module as the firmware build does" OFF)

if(TARNEL_FIRMWARE)
  target_compile_options(tarnel_module_flags INTERFACE ${TARNEL_MODULE_OPTIMISATION})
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
if(TARNEL_MODULE_OPTIMISED AND NOT TARNEL_FIRMWARE)
  target_compile_options(TarnelModule PRIVATE ${TARNEL_MODULE_OPTIMISATION})
  foreach(option IN LISTS TARNEL_MODULE_CODEGEN)
    add_link_options(LINKER:-mllvm,${option})
  endforeach()
endif()

# Flags for host-only code (emulator, tests, tools), which may use the standard library.
add_library(tarnel_host_flags INTERFACE)
target_include_directories(tarnel_host_flags INTERFACE ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR})
target_compile_options(tarnel_host_flags INTERFACE -Wall -Wextra -Werror)
# The tree's root, where tests find the source lines that assertions report (Tests/Support/SourceLine.h).
target_compile_definitions(tarnel_host_flags INTERFACE TARNEL_HOST=1 TARNEL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")

# The directories of the module: each adds its sources to TarnelModule.
function(tarnel_add_dirs)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# tarnel_add_ffs(<image target> <output .ffs> GUID <file GUID> DEPEX <source> [NAME <ui name>]):
# wraps a built DXE driver image into a firmware file (dependency expression, the image, its name)
# as part of `all`, rebuilt whenever the image or the dependency expression changes.
function(tarnel_add_ffs target output)
  cmake_parse_arguments(FFS "" "GUID;DEPEX;NAME" "" ${ARGN})
  if(NOT FFS_NAME)
    set(FFS_NAME ${target})
  endif()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(tool ${PROJECT_SOURCE_DIR}/Tools/FirmwareVolume/ffs.py)
  add_custom_command(OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${tool} --image $<TARGET_FILE:${target}> --guid ${FFS_GUID}
            --name ${FFS_NAME} --depex ${FFS_DEPEX} --out ${output}
    DEPENDS ${target} ${tool} ${FFS_DEPEX}
    COMMENT "Firmware file ${output}"
    VERBATIM)
  file(RELATIVE_PATH id ${CMAKE_BINARY_DIR} ${output})
  string(MAKE_C_IDENTIFIER "${id}" id)
  add_custom_target(ffs_${id} ALL DEPENDS ${output})
endfunction()
