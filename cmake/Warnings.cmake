# Warnings are errors in every target the project builds.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Werror
                    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
