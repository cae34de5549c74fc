# Compiles the target library for a Cortex-M4 and prints its size (text, data, bss).
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${GCC} -mcpu=cortex-m4 -mthumb -Os -ffreestanding -std=c99 -Wall -Wextra -pedantic -Werror
                        -I${SRC}/include -c ${SRC}/src/qor_target.c -o ${OUT}/qor_target.o
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Cortex-M4 build failed")
endif()
execute_process(COMMAND ${SIZE} ${OUT}/qor_target.o RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "arm-none-eabi-size failed")
endif()
