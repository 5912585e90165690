# The project's warnings in every target it builds. They are errors only where
# the project asks for it (its presets, scripts/test): on another compiler or
# toolchain a new warning must not stop someone else's build or a package's.
option(NKM_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow
                    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(NKM_WERROR)
  add_compile_options(-Werror)
endif()
