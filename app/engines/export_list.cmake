# Writes the program's dynamic list: every dynamic symbol of the engine modules, so the
# program exports what the modules bind to and nothing else (without the list it exports
# all of its ~3,800 symbols, and every library's symbol lookups at start search them).
# The modules' defined symbols are listed too: a module's own copy of a template's static
# member (Asio's service ids, for one) must resolve to the program's, or the two would
# each keep their own.
#
#   cmake -DNM=nm -DOUTPUT=file -DMODULES="a.so;b.so" -P export_list.cmake
set(symbols "")
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} -D --format=posix ${module}
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not list the symbols of ${module}: ${error}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  foreach(line IN LISTS lines)
    # "name type [value size]"; undefined names carry their version as "name@VERSION".
    string(REGEX REPLACE "[@ ].*" "" name "${line}")
    list(APPEND symbols "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
set(content "{\n")
foreach(name IN LISTS symbols)
  string(APPEND content "  \"${name}\";\n")
endforeach()
string(APPEND content "};\n")
# Written only when it changed, so an unchanged list relinks nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${content}" @ONLY)
