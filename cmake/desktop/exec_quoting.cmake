# Values of a desktop entry (the freedesktop Desktop Entry format), for the
# install step that writes the entry: a path becomes the Exec program, quoted
# when it holds a reserved character, and any value has its backslashes
# escaped as the format's strings need.

function(desktop_string_value out value)
  if(value MATCHES "[\n\r\t]")
    message(FATAL_ERROR "A desktop entry value cannot hold control characters: ${value}")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(desktop_exec_argument out value)
  # A literal percent sign would read as a field code.
  string(REPLACE "%" "%%" value "${value}")
  # A backslash is looked for on its own: in a list it would escape the
  # separator after it. (A semicolon, reserved too, cannot reach here: CMake
  # would have split the path into a list long before.)
  string(FIND "${value}" "\\" backslash)
  set(needs_quotes FALSE)
  if(NOT backslash EQUAL -1)
    set(needs_quotes TRUE)
  endif()
  set(reserved " " "\"" "'" ">" "<" "~" "|" "&" "$" "*" "?" "#" "(" ")" "`")
  foreach(c IN LISTS reserved)
    string(FIND "${value}" "${c}" at)
    if(NOT at EQUAL -1)
      set(needs_quotes TRUE)
    endif()
  endforeach()
  if(needs_quotes)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  desktop_string_value(value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
